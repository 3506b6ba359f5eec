/*
 * Keeps the shared folder path in a snapshot that each operation reads once through dir(), so a
 * SetSharedDir midway cannot split one call across two folders. Methods resolve the client name
 * against that snapshot and open through OpenInShare, which reports failure as a negative errno,
 * hence -fd in the errors.
 */
#include "fileops/file_manager.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <sys/stat.h>

#include "fileops/errors.h"
#include "fileops/path_lex.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {

FileManager::FileManager(std::string sharedDir)
    : sharedDir_(std::make_shared<const std::string>(std::move(sharedDir))) {}

std::unique_ptr<FileManager> NewFileManager(std::string sharedDir) {
  return std::make_unique<FileManager>(std::move(sharedDir));
}

void FileManager::SetSharedDir(std::string dir) {
  sharedDir_.Set(std::make_shared<const std::string>(std::move(dir)));
}

Result<std::string> FileManager::GetFilePath(std::string_view name) const {
  auto resolved = ResolveName(*dir(), name);
  if (!resolved) return Fail(resolved.error());
  return std::move(resolved->path);
}

Result<std::string> FileManager::resolveConflict(std::string_view name, std::string_view policy) const {
  auto target = ResolveConflict(*dir(), name, policy);
  if (!target) return Fail(target.error());
  return std::move(target->path);
}

Status FileManager::DeleteFile(std::string_view name) const {
  const auto shared = dir();
  auto target = ResolveName(*shared, name);
  if (!target) return Fail(target.error());
  // The relative path is split at its last slash: "a/b/c" gives parent "a/b" and leaf "c", while
  // "c" gives parent "" (the share) and leaf "c".
  const size_t slash = target->rel.rfind('/');
  const std::string parentRel = slash == std::string::npos ? "" : target->rel.substr(0, slash);
  const std::string leaf = slash == std::string::npos ? target->rel : target->rel.substr(slash + 1);

  int fd = OpenInShare(*shared, parentRel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError("remove", target->path, -fd).Wrap("delete file"));
  UniqueFd parent(fd);
  // Removal as a file is tried first and its errno saved, then removal as an empty folder.
  if (::unlinkat(parent.get(), leaf.c_str(), 0) == 0) return {};
  int err = errno;
  if (::unlinkat(parent.get(), leaf.c_str(), AT_REMOVEDIR) == 0) return {};
  // Both failed. Removing a file as a folder says ENOTDIR, so any other
  // answer from the folder removal is the one that describes the entry.
  if (errno != ENOTDIR) err = errno;
  return Fail(Error::FromErrno("remove", target->path, err).Wrap("delete file"));
}

Result<int> FileManager::OpenForRead(std::string_view name) const {
  const auto shared = dir();
  auto target = ResolveName(*shared, name);
  if (!target) return Fail(target.error());
  // O_NONBLOCK so that a named pipe cannot hold the caller; cleared afterwards.
  int fd = OpenInShare(*shared, target->rel, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(OpenError("open", target->path, -fd));
  int fl = ::fcntl(fd, F_GETFL);
  // If F_GETFL fails, the flag stays set and the descriptor is returned anyway.
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

Result<TreeReader> FileManager::OpenTreeReader() const {
  const auto shared = dir();
  int fd = OpenInShare(*shared, "", O_PATH | O_DIRECTORY | O_CLOEXEC);
  // The share root is opened as an O_PATH folder descriptor and handed to the TreeReader.
  if (fd < 0) return Fail(Error::FromErrno("open", *shared, -fd));
  return TreeReader(UniqueFd(fd));
}

Result<FileManager::Download> FileManager::OpenForDownload(std::string_view name) const {
  const auto shared = dir();
  auto target = ResolveNameToOpen(*shared, name);
  // Any refusal by the name rules becomes InvalidName, keeping only its message.
  if (!target) return Fail(Error(target.error().message(), ErrorKind::InvalidName));
  // O_NONBLOCK so that a named pipe cannot hold the caller; it is refused below.
  int fd = OpenInShare(*shared, target->rel, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(OpenError("open", target->path, -fd));
  Download out;
  // out owns the descriptor at once, so every failure below closes it when out goes away.
  out.fd.Reset(fd);
  if (::fstat(fd, &out.st) != 0) return Fail(Error::FromErrno("stat", target->path, errno));
  if (!S_ISREG(out.st.st_mode)) return Fail(Error::Fixed(ErrNotRegularFile));
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  // Only the last component of the resolved relative path is kept.
  out.name = BaseName(target->rel);
  return out;
}

}  // namespace pelmor::fileops
