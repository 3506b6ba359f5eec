// FileManager::StatEntry and SpaceOf: what a client may learn about an entry
// and the room left, without opening anything but through the shared folder.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>

#include "fileops/file_manager.h"
#include "fileops/locate.h"
#include "fileops/resolve.h"

namespace pelmor::fileops {

Result<struct stat> FileManager::StatEntry(std::string_view name) const {
  const auto shared = dir();
  std::string rel, shown = *shared;
  if (!name.empty()) {
    auto target = ResolveName(*shared, name);
    if (!target) return Fail(NameError(target.error()));
    rel = target->rel;
    shown = target->path;
  }
  // O_PATH never opens the entry itself, so a pipe or device cannot hold us.
  int fd = OpenInShare(*shared, rel, O_PATH | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError("open", shown, -fd));
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", shown, errno));
  return st;
}

Result<FileManager::Space> FileManager::SpaceOf() const {
  const auto shared = dir();
  struct statvfs vfs;
  if (::statvfs(shared->c_str(), &vfs) != 0) return Fail(Error::FromErrno("statvfs", *shared, errno));
  Space out;
  out.available = static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
  out.used = static_cast<int64_t>(vfs.f_blocks - vfs.f_bfree) * static_cast<int64_t>(vfs.f_frsize);
  return out;
}

}  // namespace pelmor::fileops
