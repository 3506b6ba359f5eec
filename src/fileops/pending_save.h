#pragma once
// A save in progress: the temporary file (the target's name with ".tmp")
// exists beside the target and grows with each Write; Commit renames it into
// place. Until then the stored target is untouched, and a save that fails or
// is dropped removes its temporary file.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "fileops/file_info.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {

class FileManager;

class PendingSave {
 public:
  PendingSave(const PendingSave&) = delete;
  PendingSave& operator=(const PendingSave&) = delete;
  ~PendingSave();

  // Appends to the temporary file. Going past the size limit fails with
  // "file too large" at once; after any failure the temporary file is gone
  // and every later call returns the same error.
  Status Write(std::string_view data);
  // Renames the temporary file onto the target and returns what was stored.
  Result<FileInfo> Commit();

  const std::string& TargetPath() const { return targetPath_; }
  const std::string& TempPath() const { return tempPath_; }
  int64_t Written() const { return written_; }

 private:
  friend class FileManager;
  PendingSave(UniqueFd dir, UniqueFd file, std::string targetLeaf, std::string targetPath, int64_t maxSize);
  Error fail(Error e);
  void removeTemp();

  UniqueFd dir_;   // the target's folder; the rename and removal work relative to it
  UniqueFd file_;  // the temporary file, open for writing
  std::string targetLeaf_, tempLeaf_;
  std::string targetPath_, tempPath_;
  int64_t maxSize_;
  int64_t written_ = 0;
  std::optional<Error> failed_;
  bool finished_ = false;  // committed or removed
};

}  // namespace pelmor::fileops
