// FileManager::RemoveAll: depth first through folder descriptors opened with
// O_NOFOLLOW, so a link inside (or one swapped in meanwhile) is unlinked as
// a link and nothing it points at is touched.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "fileops/file_manager.h"
#include "fileops/locate.h"
#include "fileops/path_lex.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {
namespace {

// The names in the open folder, read in full before anything is removed.
Result<std::vector<std::string>> ReadNames(int dirFd, const std::string& shown) {
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", shown, errno));
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    int err = errno;
    ::close(fd);
    return Fail(Error::FromErrno("open", shown, err));
  }
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return Fail(Error::FromErrno("readdirent", shown, err));
  return names;
}

// Removes what one folder holds; `removed` counts every entry gone.
Status RemoveContents(int dirFd, const std::string& shown, size_t& removed) {
  auto names = ReadNames(dirFd, shown);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string path = shown + "/" + name;
    struct stat st;
    if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno("lstat", path, errno));
    }
    if (S_ISDIR(st.st_mode)) {
      int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) {
        UniqueFd sub(fd);
        if (auto ok = RemoveContents(sub.get(), path, removed); !ok) return ok;
        if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
          return Fail(Error::FromErrno("remove", path, errno));
        ++removed;
        continue;
      }
      // Replaced by a link or a file since the status: unlink that instead.
      if (errno != ELOOP && errno != ENOTDIR) return Fail(Error::FromErrno("open", path, errno));
    }
    if (::unlinkat(dirFd, name.c_str(), 0) != 0) {
      if (errno == ENOENT) continue;
      return Fail(Error::FromErrno("remove", path, errno));
    }
    ++removed;
  }
  return {};
}

}  // namespace

Status FileManager::RemoveAll(std::string_view name) const {
  const auto shared = dir();
  auto loc = Locate(*shared, name);
  if (!loc) return Fail(loc.error().Wrap("delete folder"));
  const std::string& shown = loc->target.path;
  const int parent = loc->parent.get();
  struct stat st;
  if (::fstatat(parent, loc->leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno("remove", shown, errno).Wrap("delete folder"));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(parent, loc->leaf.c_str(), 0) != 0)
      return Fail(Error::FromErrno("remove", shown, errno).Wrap("delete folder"));
    return {};
  }
  int fd = ::openat(parent, loc->leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError("open", shown, errno).Wrap("delete folder"));
  UniqueFd top(fd);
  size_t removed = 0;
  Status ok = RemoveContents(top.get(), shown, removed);
  if (ok && ::unlinkat(parent, loc->leaf.c_str(), AT_REMOVEDIR) != 0)
    ok = Fail(Error::FromErrno("remove", shown, errno));
  if (!ok) {
    // What is gone stays gone; the caller learns how far it got.
    return Fail(ok.error().Wrap("delete folder (" + std::to_string(removed) + " entries removed)"));
  }
  return {};
}

}  // namespace pelmor::fileops
