#pragma once
// One entry of a listing, or the file an upload stored, and its JSON form:
// {"name":…,"size":…,"modified":…} plus "is_dir":true for folders only.

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_writer.h"
#include "common/time_format.h"

namespace pelmor::fileops {

struct FileInfo {
  std::string Name;  // the entry's own name, never a path
  int64_t Size = 0;  // of the entry itself (a folder's entry size, not its contents)
  std::chrono::system_clock::time_point Modified;
  bool IsDir = false;
};

// Built from the entry's own status (taken without following links).
FileInfo FileInfoFromStat(std::string_view name, const struct stat& st);

void WriteFileInfo(JsonWriter& w, const FileInfo& info);
// A JSON array; an empty list gives "[]".
void WriteFileInfoList(JsonWriter& w, const std::vector<FileInfo>& list);
// The whole document for one record or a list, as an answer body.
std::string EncodeFileInfo(const FileInfo& info);
std::string EncodeFileInfoList(const std::vector<FileInfo>& list);
// The answer to an upload of stored (at least one): the record of the only
// file, or with several the first file's record plus "files", all of them.
std::string EncodeStoredFiles(const std::vector<FileInfo>& stored);

// The same array as EncodeFileInfoList, written entry by entry straight from
// each entry's status while a folder is read: no record, no copy of the name.
class FileInfoListWriter {
 public:
  explicit FileInfoListWriter(std::string& out) : out_(out) { out_.push_back('['); }
  void Add(std::string_view name, const struct stat& st);
  // Closes the array; call once, after the last Add.
  void Finish() { out_.push_back(']'); }

 private:
  std::string& out_;
  bool first_ = true;
  LocalTimeCache local_;
};

}  // namespace pelmor::fileops
