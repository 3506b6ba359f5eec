/*
 * Reads, creates folders for, and atomically replaces files using POSIX calls, turning each
 * failure into an error built from errno. ReadWholeFile reads until end of file. MkdirAll creates
 * missing parents first, from the top down. WriteFileAtomic writes a temporary file beside the
 * target, syncs it, renames it over the target, then syncs the folder.
 */
#include "config/file_io.h"

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"

namespace pelmor::config {
namespace {

// "a/b.yaml" gives "a"; a bare "b.yaml" has an empty parent, so "." keeps the temporary file in
// the current folder.
std::string ParentOf(const std::string& path) {
  std::string parent = std::filesystem::path(path).parent_path().string();
  return parent.empty() ? "." : parent;
}

bool IsDirectory(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::string> ReadWholeFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  UniqueFd closer(fd);
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    // A read of zero bytes is end of file; an interrupted read is retried rather than reported.
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", path, errno));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st{};
  // An existing path that is not a folder fails with ENOTDIR instead of being created over.
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(Error::FromErrno("mkdir", dir, ENOTDIR));
  }
  // Trailing slashes are trimmed because parent_path of "a/b/" is "a/b" itself. "/" keeps its one
  // character, and its parent equals itself, which stops the recursion.
  std::string trimmed = dir;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  const std::string parent = std::filesystem::path(trimmed).parent_path().string();
  if (!parent.empty() && parent != trimmed) {
    if (auto s = MkdirAll(parent, mode); !s) return s;
  }
  if (::mkdir(dir.c_str(), mode) != 0) {
    const int err = errno;
    if (IsDirectory(dir)) return {};  // made by someone else meanwhile
    return Fail(Error::FromErrno("mkdir", dir, err));
  }
  return {};
}

Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode) {
  std::string target = path;
  struct stat lst{};
  // Resolving the link makes the rename replace its target and leave the link in place; if
  // realpath fails, the link path itself is replaced.
  if (::lstat(path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
      target = resolved;
      std::free(resolved);
    }
  }
  if (IsDirectory(target)) return Fail(Error::FromErrno("open", path, EISDIR));

  const std::string dir = ParentOf(target);
  // "/etc/app/cfg.yaml" gives "/etc/app/.cfg.yaml.tmp-XXXXXX". mkostemp fills in the six X's in
  // place, and the same folder keeps the rename on one filesystem.
  std::string temp = dir + "/." + std::filesystem::path(target).filename().string() + ".tmp-XXXXXX";
  const int fd = ::mkostemp(temp.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", path, errno));
  UniqueFd closer(fd);
  // Removes the temporary file before reporting; the error names path, not the temporary name.
  auto failWith = [&](std::string_view op, int err) {
    ::unlink(temp.c_str());
    return Fail(Error::FromErrno(op, path, err));
  };

  // The umask must not narrow the bits, and an old file's bits do not carry over.
  if (::fchmod(fd, mode) != 0) return failWith("chmod", errno);
  // write may take fewer bytes than asked, so the loop resumes at done until all are written.
  for (size_t done = 0; done < data.size();) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return failWith("write", errno);
    }
    done += static_cast<size_t>(n);
  }
  // The data must be on disk before the new name points at it.
  if (::fsync(fd) != 0) return failWith("sync", errno);
  // Closing explicitly lets a close failure stop the save before the rename publishes the file.
  if (closer.Close() != 0) return failWith("close", errno);
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return Fail(Error::FromErrno2("rename", temp, target, err));
  }
  // Make the rename itself durable; a failure here changes nothing visible.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace pelmor::config
