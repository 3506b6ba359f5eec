#pragma once
// The only component that touches the contents of the shared folder. It
// turns client names into paths inside the folder, refusing any that could
// reach outside it, lists one folder, stores uploads and deletes entries.
// Safe to call from many threads; the folder's path is its only state.

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fileops/errors.h"
#include "fileops/file_info.h"
#include "fileops/pending_save.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {

// A source of bytes: fills the buffer and returns how many bytes it put
// there, 0 at the end.
using ReadFn = std::function<Result<size_t>(std::span<char>)>;

class FileManager {
 public:
  explicit FileManager(std::string sharedDir);

  // Replaces the folder in one step: an operation already running finishes
  // in the folder it started in. The folder is neither checked nor created.
  void SetSharedDir(std::string dir);
  std::string SharedDir() const { return *sharedDir_.load(); }

  // The folder's entries sorted by name in byte order, without links,
  // hidden entries and entries whose status cannot be read. "" is the
  // shared folder itself.
  Result<std::vector<FileInfo>> ListFilesAt(std::string_view dirPath) const;

  // The shared folder joined with the name, cleaned; the name need not exist.
  Result<std::string> GetFilePath(std::string_view name) const;

  // Stores everything the source delivers under the name, or the name the
  // conflict policy ("rename", "overwrite", "error") picks. At most maxSize
  // bytes are accepted; one more fails with "file too large".
  Result<FileInfo> SaveFile(std::string_view name, const ReadFn& source, int64_t maxSize,
                            std::string_view policy) const;

  // The first half of SaveFile, for a caller that receives the contents in
  // pieces: checks the name, applies the policy and creates the temporary
  // file. The errors and their order are those of SaveFile.
  Result<std::unique_ptr<PendingSave>> BeginSave(std::string_view name, int64_t maxSize,
                                                 std::string_view policy) const;

  // Removes a file or an empty folder. A missing name keeps its not-found kind.
  Status DeleteFile(std::string_view name) const;

  // Opens the named entry for reading (O_RDONLY | O_CLOEXEC) after the checks
  // of GetFilePath, whose errors come back unchanged; the caller owns the
  // descriptor. Never blocks on a named pipe.
  Result<int> OpenForRead(std::string_view name) const;

  // OpenForRead for a regular file, with the open file's own status, so a
  // caller works on exactly what was opened. Anything else than a regular
  // file fails with ErrNotRegularFile.
  struct OpenedFile;
  Result<OpenedFile> OpenRegular(std::string_view name) const;

  // The path a save of the name would write under the policy.
  Result<std::string> resolveConflict(std::string_view name, std::string_view policy) const;

 private:
  std::shared_ptr<const std::string> dir() const { return sharedDir_.load(); }

  std::atomic<std::shared_ptr<const std::string>> sharedDir_;
};

struct FileManager::OpenedFile {
  UniqueFd fd;
  struct stat st {};
};

std::unique_ptr<FileManager> NewFileManager(std::string sharedDir);

}  // namespace pelmor::fileops
