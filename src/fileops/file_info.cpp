/*
 * Turns an entry's status into the JSON record {name, size, modified, is_dir} in two ways.
 * FileInfo records are written through JsonWriter, while FileInfoListWriter formats each entry
 * straight into the output string with no record in between. EncodeStoredFiles shapes an upload's
 * answer from records.
 */
#include "fileops/file_info.h"

#include <charconv>
#include <cstring>

#include "common/time_format.h"

namespace pelmor::fileops {

FileInfo FileInfoFromStat(std::string_view name, const struct stat& st) {
  using namespace std::chrono;
  FileInfo info;
  info.Name = std::string(name);
  info.Size = static_cast<int64_t>(st.st_size);
  // Seconds and nanoseconds are summed and cast to the clock's duration, dropping any precision
  // finer than its tick.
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
  // is_dir is written only for folders; a file's record has no such key.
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
  // One entry is written straight into the answer with one check for room:
  // the member names and the time need no escaping.
  constexpr size_t kFixed = 64 + 24 + kRFC3339NanoMax;  // all but the name
  auto put = [](char* p, std::string_view s) {
    std::memcpy(p, s.data(), s.size());
    return p + s.size();
  };
  const size_t at = out_.size();
  // The string grows by a worst-case bound: JsonStringBound for the name, 64 bytes for the fixed
  // text, 24 for the size digits and the longest time. The lambda returns the length actually
  // used, counted from buf, so the unused tail is cut off again.
  out_.resize_and_overwrite(at + JsonStringBound(name.size()) + kFixed, [&](char* buf, size_t) {
    char* p = buf + at;
    if (!first_) *p++ = ',';
    p = put(p, "{\"name\":");
    p = WriteJsonString(p, name);
    p = put(p, ",\"size\":");
    p = std::to_chars(p, p + 24, static_cast<int64_t>(st.st_size)).ptr;
    p = put(p, ",\"modified\":\"");
    p = WriteRFC3339Nano(p, st.st_mtim, local_);
    if (S_ISDIR(st.st_mode)) return static_cast<size_t>(put(p, "\",\"is_dir\":true}") - buf);
    p = put(p, "\"}");
    return static_cast<size_t>(p - buf);
  });
  first_ = false;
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
  // Zero records give {"files":[]}; two or more give the first record's fields followed by all
  // records, the first included again, under files.
  if (!stored.empty()) WriteFields(w, stored.front());
  w.Key("files");
  WriteFileInfoList(w, stored);
  w.EndObject();
  return out;
}

}  // namespace pelmor::fileops
