#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <vector>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "fileops/name_rules.h"
#include "fileops/path_lex.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
constexpr int kMaxLeftoverDepth = 64;

struct OpenFolder {
  UniqueFd fd;
  std::string path;
};

// The folder below the share, opened so that nothing swapped in later can
// redirect what is created in it.
Result<OpenFolder> OpenUploadFolder(const std::string& shared, std::string_view folder) {
  std::string rel, path = shared;
  if (!folder.empty()) {
    auto resolved = ResolveName(shared, folder);
    if (!resolved) {
      if (resolved.error().Is(ErrSymlinkNotAllowed)) return Fail(resolved.error());
      return Fail(Error(resolved.error().message(), ErrorKind::InvalidName));
    }
    rel = std::move(resolved->rel);
    path = std::move(resolved->path);
  }
  int fd = OpenInShare(shared, rel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Error e = OpenError("open", path, -fd);
    return Fail(e.Is(ErrSymlinkNotAllowed) ? e : e.Wrap("open folder"));
  }
  return OpenFolder{UniqueFd(fd), std::move(path)};
}

// Whether the file was last written before the time given.
bool WrittenBefore(int dirFd, const char* name, std::chrono::system_clock::time_point before) {
  struct stat st;
  if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  auto written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  return written < before;
}

// Removes leftovers in the open folder and, depth first, in the visible
// folders below it. Links are never followed.
size_t SweepLeftovers(int dirFd, int depth, const LeftoverSweep& sweep) {
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return 0;
  }
  size_t removed = 0;
  std::vector<std::string> folders;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name.starts_with(kLeftoverPrefix)) {
      if (WrittenBefore(::dirfd(d), e->d_name, sweep.writtenBefore) && ::unlinkat(::dirfd(d), e->d_name, 0) == 0)
        ++removed;
      continue;
    }
    if (name.starts_with('.')) continue;  // ".", "..", and hidden folders, which never receive uploads
    if (e->d_type == DT_DIR || e->d_type == DT_UNKNOWN) folders.emplace_back(name);
  }
  if (depth < kMaxLeftoverDepth) {
    for (const auto& f : folders) {
      if (sweep.stop.stop_requested()) break;
      int fd = ::openat(::dirfd(d), f.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) removed += SweepLeftovers(fd, depth + 1, sweep);
    }
  }
  ::closedir(d);
  return removed;
}

// The target folder of a save of name under policy, opened, after the
// checks every save makes before it creates anything.
Result<OpenFolder> OpenSaveTarget(const std::string& shared, std::string_view folder, std::string_view name,
                                  std::string_view policy) {
  if (auto ok = validateFilename(name); !ok) return Fail(ok.error());
  if (name.find('/') != std::string_view::npos) return Fail("filename contains '/'");
  // The system calls would see the name cut short and place the file under another.
  if (name.find('\0') != std::string_view::npos) return Fail("filename contains a zero byte");
  auto opened = OpenUploadFolder(shared, folder);
  if (!opened) return Fail(opened.error());

  // Refused before any byte arrives when the policy could only refuse at
  // the end; Commit decides again, as the name may be taken meanwhile.
  if (policy != "rename" && policy != "overwrite") {
    struct stat st;
    if (::fstatat(opened->fd.get(), std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (policy == "error") return Fail(Error::Fixed(ErrFileExists));
      return Fail("unknown conflict policy: " + std::string(policy));
    }
  }
  return opened;
}

}  // namespace

Status FileManager::CheckFolder(std::string_view folder) const {
  auto opened = OpenUploadFolder(*dir(), folder);
  if (!opened) return Fail(opened.error());
  return {};
}

Status FileManager::CheckUploadTarget(std::string_view folder, std::string_view name,
                                      std::string_view policy) const {
  auto opened = OpenSaveTarget(*dir(), folder, name, policy);
  if (!opened) return Fail(opened.error());
  return {};
}

Result<std::unique_ptr<PendingFile>> FileManager::CreatePendingFile(std::string_view folder, std::string_view name,
                                                                    int64_t maxSize,
                                                                    std::string_view policy) const {
  auto opened = OpenSaveTarget(*dir(), folder, name, policy);
  if (!opened) return Fail(opened.error());
  auto pending = OpenPending(opened->fd.get(), tempStyle_.load());
  if (!pending) return Fail(pending.error().Wrap("create temp file"));
  return std::unique_ptr<PendingFile>(new PendingFile(std::move(opened->fd), std::move(opened->path),
                                                      std::string(name), std::move(pending->file),
                                                      pending->style, std::move(pending->hiddenLeaf), maxSize));
}

Result<std::unique_ptr<PendingFile>> FileManager::AdoptPendingFile(std::string_view folder, std::string_view name,
                                                                   UniqueFd srcDir, std::string leaf,
                                                                   UniqueFd file) const {
  // The policy is Commit's to apply; only the name and folder are checked here.
  auto opened = OpenSaveTarget(*dir(), folder, name, "rename");
  if (!opened) return Fail(opened.error());
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Fail(Error::FromErrno("stat", leaf, errno));
  std::unique_ptr<PendingFile> pending(new PendingFile(std::move(opened->fd), std::move(opened->path),
                                                       std::string(name), std::move(file), TempStyle::HiddenName,
                                                       std::move(leaf), st.st_size));
  pending->srcDir_ = std::move(srcDir);
  pending->written_ = st.st_size;
  return pending;
}

size_t FileManager::RemoveLeftovers(const LeftoverSweep& sweep) const {
  int fd = ::open(dir()->c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  return SweepLeftovers(fd, 0, sweep);
}

Result<FileInfo> FileManager::SaveFile(std::string_view name, const ReadFn& source, int64_t maxSize,
                                       std::string_view policy) const {
  if (auto ok = validateFilename(name); !ok) return Fail(ok.error());
  const std::string clean = CleanPath(name);
  const size_t slash = clean.rfind('/');
  const std::string_view folder = slash == std::string::npos ? "" : std::string_view(clean).substr(0, slash);
  const std::string_view leaf = slash == std::string::npos ? clean : std::string_view(clean).substr(slash + 1);
  auto pending = CreatePendingFile(folder, leaf, maxSize, policy);
  if (!pending) return Fail(pending.error());
  PendingFile& save = **pending;
  const int64_t limit = std::max<int64_t>(maxSize, 0);
  std::vector<char> buf(kCopyBuffer);
  for (;;) {
    // Never ask the source for more than one byte past the limit.
    const uint64_t room = static_cast<uint64_t>(limit - save.Written()) + 1;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), room));
    auto n = source(std::span<char>(buf.data(), want));
    if (!n) {
      // A failing probe for the byte past the limit finds nothing too large.
      if (save.Written() == limit) break;
      return Fail(n.error().Wrap("write file"));
    }
    if (*n == 0) break;
    if (auto ok = save.Write(std::string_view(buf.data(), *n)); !ok) return Fail(ok.error());
  }
  return save.Commit(policy);
}

}  // namespace pelmor::fileops
