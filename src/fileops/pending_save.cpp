/*
 * Receives a save into a temporary file beside the target, named as the target plus ".tmp", and
 * puts it in place with one rename in Commit. Write appends through the open descriptor and checks
 * the size limit before any byte moves. A failed Write, a failed Commit and the destructor of an
 * unfinished save all go through removeTemp, which closes the file, unlinks the temporary entry
 * and marks the save finished. failed_ keeps the first error, which every later call returns.
 */
#include "fileops/pending_save.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileops/errors.h"
#include "fileops/path_lex.h"

namespace pelmor::fileops {

PendingSave::PendingSave(UniqueFd dir, UniqueFd file, std::string targetLeaf, std::string targetPath,
                         int64_t maxSize)
    : dir_(std::move(dir)),
      file_(std::move(file)),
      targetLeaf_(std::move(targetLeaf)),
      tempLeaf_(targetLeaf_ + ".tmp"),
      targetPath_(std::move(targetPath)),
      tempPath_(targetPath_ + ".tmp"),
      maxSize_(maxSize < 0 ? 0 : maxSize) {}

PendingSave::~PendingSave() {
  if (!finished_) removeTemp();
}

void PendingSave::removeTemp() {
  file_.Reset();
  ::unlinkat(dir_.get(), tempLeaf_.c_str(), 0);
  finished_ = true;
}

Error PendingSave::fail(Error e) {
  if (!finished_) removeTemp();
  failed_ = e;
  return e;
}

Status PendingSave::Write(std::string_view data) {
  if (failed_) return Fail(*failed_);
  if (finished_) return Fail("write file: save already committed");
  // written_ never passes maxSize_, so the difference is never negative; with a limit of 100 and
  // 90 written, 20 more bytes fail here and drop the temporary file.
  if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(maxSize_ - written_))
    return Fail(fail(Error(std::string(kFileTooLarge))));
  while (!data.empty()) {
    // No offset is given: each short write continues at the descriptor's own position.
    ssize_t n = ::write(file_.get(), data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fail(Error::FromErrno("write", tempPath_, errno).Wrap("write file")));
    }
    data.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  return {};
}

Result<FileInfo> PendingSave::Commit() {
  if (failed_) return Fail(*failed_);
  if (finished_) return Fail("rename file: save already committed");
  file_.Reset();  // a failure to close changes nothing that was written
  // A folder under the target name is refused the way a replacing rename
  // reports it, rather than with the kernel's "is a directory".
  struct stat st;
  if (::fstatat(dir_.get(), targetLeaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
    return Fail(fail(Error::FromErrno2("rename", tempPath_, targetPath_, EEXIST).Wrap("rename file")));
  // A file already under the target name is replaced in one step; a missing one is simply created.
  if (::renameat(dir_.get(), tempLeaf_.c_str(), dir_.get(), targetLeaf_.c_str()) != 0)
    return Fail(fail(Error::FromErrno2("rename", tempPath_, targetPath_, errno).Wrap("rename file")));
  // Set before the status read, so a failure there leaves the renamed file in place and sets no
  // failed_.
  finished_ = true;
  // Not through a link: only a race could have put one here.
  if (::fstatat(dir_.get(), targetLeaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno("stat", targetPath_, errno).Wrap("stat file"));
  FileInfo info = FileInfoFromStat(BaseName(targetPath_), st);
  info.IsDir = false;
  return info;
}

}  // namespace pelmor::fileops
