#include "fileops/safe_open.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "fileops/path_lex.h"

namespace pelmor::fileops {

namespace {

std::string RelOrDot(std::string_view rel) { return rel.empty() ? std::string(".") : std::string(rel); }

// Set once the kernel has told us it has no openat2.
std::atomic<bool> noOpenat2{false};

}  // namespace

int OpenBeneath(int rootFd, std::string_view rel, int flags, mode_t mode) {
  if (noOpenat2.load(std::memory_order_relaxed)) return OpenBeneathByWalk(rootFd, rel, flags, mode);
  const std::string path = RelOrDot(rel);
  open_how how{};
  how.flags = static_cast<uint64_t>(flags);
  how.mode = (flags & (O_CREAT | O_TMPFILE)) ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
  for (int attempt = 0;; ++attempt) {
    long fd = syscall(SYS_openat2, rootFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    int err = errno;
    // EAGAIN: a rename raced the lookup; the kernel asks us to try again.
    if ((err == EAGAIN && attempt < 16) || err == EINTR) continue;
    if (err == ENOSYS) {
      noOpenat2.store(true, std::memory_order_relaxed);
      return OpenBeneathByWalk(rootFd, rel, flags, mode);
    }
    return -err;
  }
}

int OpenBeneathByWalk(int rootFd, std::string_view rel, int flags, mode_t mode) {
  UniqueFd dir(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return -errno;
  // Folders on the way: opened as paths, never through a link.
  size_t start = 0;
  for (;;) {
    size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) break;
    std::string part(rel.substr(start, slash - start));
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return -EXDEV;
    int fd = ::openat(dir.get(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return -errno;
    UniqueFd next(fd);
    struct stat st;
    if (::fstat(next.get(), &st) != 0) return -errno;
    if (S_ISLNK(st.st_mode)) return -ELOOP;
    if (!S_ISDIR(st.st_mode)) return -ENOTDIR;
    dir = std::move(next);
  }
  std::string last(rel.substr(start));
  if (last.empty()) last = ".";
  if (last == "..") return -EXDEV;
  int fd = ::openat(dir.get(), last.c_str(), flags | O_NOFOLLOW, mode);
  if (fd < 0) return -errno;
  if (flags & O_PATH) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of failing.
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      return -ELOOP;
    }
  }
  return fd;
}

int OpenInShare(const std::string& sharedDir, std::string_view rel, int flags, mode_t mode) {
  // The shared folder's own path is trusted, links included; it is opened
  // by its clean form, the same path the name checks examined.
  const std::string root = CleanPath(sharedDir);
  if (rel.empty()) {
    int fd = ::open(root.c_str(), flags | O_CLOEXEC, mode);
    return fd >= 0 ? fd : -errno;
  }
  UniqueFd rootFd(::open(root.c_str(), O_PATH | O_CLOEXEC));
  if (!rootFd.valid()) return -errno;
  return OpenBeneath(rootFd.get(), rel, flags, mode);
}

}  // namespace pelmor::fileops
