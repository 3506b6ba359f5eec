#include "fileops/file_info.h"

#include "common/time_format.h"

namespace pelmor::fileops {

FileInfo FileInfoFromStat(std::string_view name, const struct stat& st) {
  using namespace std::chrono;
  FileInfo info;
  info.Name = std::string(name);
  info.Size = static_cast<int64_t>(st.st_size);
  info.Modified = system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
  info.IsDir = S_ISDIR(st.st_mode);
  return info;
}

namespace {

void WriteFields(JsonWriter& w, const FileInfo& info) {
  w.Key("name");
  w.String(info.Name);
  w.Key("size");
  w.Int(info.Size);
  w.Key("modified");
  w.String(FormatRFC3339Nano(info.Modified));
  if (info.IsDir) {
    w.Key("is_dir");
    w.Bool(true);
  }
}

}  // namespace

void WriteFileInfo(JsonWriter& w, const FileInfo& info) {
  w.BeginObject();
  WriteFields(w, info);
  w.EndObject();
}

void WriteFileInfoList(JsonWriter& w, const std::vector<FileInfo>& list) {
  w.BeginArray();
  for (const auto& info : list) WriteFileInfo(w, info);
  w.EndArray();
}

void FileInfoListWriter::Add(std::string_view name, const struct stat& st) {
  // The member names and the time need no escaping: they are written as
  // runs of plain bytes.
  out_.append(first_ ? "{\"name\":" : ",{\"name\":");
  first_ = false;
  AppendJsonString(out_, name);
  out_.append(",\"size\":");
  AppendJsonInt(out_, static_cast<int64_t>(st.st_size));
  out_.append(",\"modified\":\"");
  AppendRFC3339Nano(out_, st.st_mtim, local_);
  out_.append(S_ISDIR(st.st_mode) ? "\",\"is_dir\":true}" : "\"}");
}

std::string EncodeFileInfo(const FileInfo& info) {
  std::string out;
  JsonWriter w(out);
  WriteFileInfo(w, info);
  return out;
}

std::string EncodeFileInfoList(const std::vector<FileInfo>& list) {
  std::string out;
  out.reserve(list.size() * 96 + 2);
  JsonWriter w(out);
  WriteFileInfoList(w, list);
  return out;
}

std::string EncodeStoredFiles(const std::vector<FileInfo>& stored) {
  if (stored.size() == 1) return EncodeFileInfo(stored.front());
  std::string out;
  JsonWriter w(out);
  w.BeginObject();
  if (!stored.empty()) WriteFields(w, stored.front());
  w.Key("files");
  WriteFileInfoList(w, stored);
  w.EndObject();
  return out;
}

}  // namespace pelmor::fileops
