#include "fileops/pending_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "fileops/errors.h"
#include "fileops/path_lex.h"

namespace pelmor::fileops {
namespace {

constexpr int kMaxRenameAttempts = 999;

std::string HiddenName() {
  unsigned char bytes[12];
  size_t got = 0;
  while (got < sizeof bytes) {
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // only a name clash can follow, and the caller retries on it
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string name(kLeftoverPrefix);
  for (unsigned char b : bytes) {
    name.push_back(kHex[b >> 4]);
    name.push_back(kHex[b & 15]);
  }
  return name;
}

// A new hidden, exclusive entry in dir; its name goes to leaf.
int CreateHidden(int dir, std::string& leaf) {
  for (int attempt = 0; attempt < 16; ++attempt) {
    leaf = HiddenName();
    int fd = ::openat(dir, leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

// Whether the file system lacks unnamed files, as opposed to a real failure.
bool NoUnnamedFiles(int err) { return err == EOPNOTSUPP || err == EISDIR || err == EINVAL; }

// Links the open unnamed file under leaf in dir; never replaces an entry.
int LinkUnnamed(int file, int dir, const std::string& leaf) {
  char proc[64];
  ::snprintf(proc, sizeof proc, "/proc/self/fd/%d", file);
  if (::linkat(AT_FDCWD, proc, dir, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  if (errno != ENOENT) return errno;
  // No /proc mounted: the direct form, which needs more privileges.
  if (::linkat(file, "", dir, leaf.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno;
}

}  // namespace

Result<NewPending> OpenPending(int dir, TempStyle preferred) {
  NewPending out;
  if (preferred == TempStyle::Unnamed) {
    int fd = ::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (fd >= 0) {
      out.file.Reset(fd);
      out.style = TempStyle::Unnamed;
      return out;
    }
    if (!NoUnnamedFiles(errno)) return Fail(Error::FromErrno("open", "temporary file", errno));
  }
  int fd = CreateHidden(dir, out.hiddenLeaf);
  if (fd < 0) return Fail(Error::FromErrno("open", "temporary file", errno));
  out.file.Reset(fd);
  out.style = TempStyle::HiddenName;
  return out;
}

PendingFile::PendingFile(UniqueFd dir, std::string dirPath, std::string leaf, UniqueFd file, TempStyle style,
                         std::string hiddenLeaf, int64_t maxSize)
    : dir_(std::move(dir)),
      dirPath_(std::move(dirPath)),
      leaf_(std::move(leaf)),
      file_(std::move(file)),
      style_(style),
      hiddenLeaf_(std::move(hiddenLeaf)),
      maxSize_(maxSize < 0 ? 0 : maxSize) {}

PendingFile::~PendingFile() {
  if (!finished_) discard();
}

std::string PendingFile::pathOf(std::string_view leaf) const { return JoinPath(dirPath_, leaf); }

void PendingFile::discard() {
  file_.Reset();  // an unnamed file is gone with its last descriptor
  if (style_ == TempStyle::HiddenName) ::unlinkat(hiddenDir(), hiddenLeaf_.c_str(), 0);
  finished_ = true;
}

Error PendingFile::fail(Error e) {
  if (!finished_) discard();
  failed_ = e;
  return e;
}

Status PendingFile::Write(std::string_view data) {
  if (failed_) return Fail(*failed_);
  if (finished_) return Fail("write file: file already committed");
  if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(maxSize_ - written_))
    return Fail(fail(Error("file too large", ErrorKind::TooLarge)));
  while (!data.empty()) {
    ssize_t n = ::pwrite(file_.get(), data.data(), data.size(), written_);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(fail(Error::FromErrno("write", pathOf(leaf_), errno).Wrap("write file")));
    }
    data.remove_prefix(static_cast<size_t>(n));
    written_ += n;
  }
  return {};
}

Status PendingFile::Receive(int64_t count, const FillFile& fill) {
  if (failed_) return Fail(*failed_);
  if (finished_) return Fail("write file: file already committed");
  if (count < 0 || count > maxSize_ - written_) return Fail(fail(Error("file too large", ErrorKind::TooLarge)));
  while (count > 0) {
    auto n = fill(file_.get(), written_, static_cast<size_t>(count));
    if (!n) return Fail(fail(n.error()));
    if (*n == 0) return Fail(fail(Error("unexpected end of data", ErrorKind::Closed)));
    if (static_cast<int64_t>(*n) > count) return Fail(fail(Error("write file: more bytes than asked for")));
    written_ += static_cast<int64_t>(*n);
    count -= static_cast<int64_t>(*n);
  }
  return {};
}

int PendingFile::placeNoReplace(const std::string& leaf) {
  if (style_ == TempStyle::Unnamed) return LinkUnnamed(file_.get(), dir_.get(), leaf);
  const int src = hiddenDir();
  if (::renameat2(src, hiddenLeaf_.c_str(), dir_.get(), leaf.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return errno;
  // No exclusive rename here: a hard link never replaces either.
  if (::linkat(src, hiddenLeaf_.c_str(), dir_.get(), leaf.c_str(), 0) == 0) {
    ::unlinkat(src, hiddenLeaf_.c_str(), 0);
    return 0;
  }
  if (errno != EPERM && errno != EOPNOTSUPP) return errno;
  // A file system with neither: look, then rename. Only here can a file
  // that appears in between be replaced.
  struct stat st;
  if (::fstatat(dir_.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (::renameat(src, hiddenLeaf_.c_str(), dir_.get(), leaf.c_str()) == 0) return 0;
  return errno;
}

int PendingFile::placeReplacing(const std::string& leaf) {
  if (style_ == TempStyle::Unnamed) {
    // Named first under a hidden name, then renamed over the target in one step.
    for (int attempt = 0; attempt < 16; ++attempt) {
      std::string hidden = HiddenName();
      int err = LinkUnnamed(file_.get(), dir_.get(), hidden);
      if (err == EEXIST) continue;
      if (err != 0) return err;
      if (::renameat(dir_.get(), hidden.c_str(), dir_.get(), leaf.c_str()) == 0) return 0;
      err = errno;
      ::unlinkat(dir_.get(), hidden.c_str(), 0);
      return err;
    }
    return EEXIST;
  }
  if (::renameat(hiddenDir(), hiddenLeaf_.c_str(), dir_.get(), leaf.c_str()) == 0) return 0;
  return errno;
}

Result<FileInfo> PendingFile::Commit(std::string_view policy) {
  if (failed_) return Fail(*failed_);
  if (finished_) return Fail("place file: file already committed");

  std::string placed;
  int err = placeNoReplace(leaf_);
  if (err == 0) {
    placed = leaf_;
  } else if (err != EEXIST) {
    return Fail(fail(Error::FromErrno("link", pathOf(leaf_), err).Wrap("place file")));
  } else if (policy == "error") {
    return Fail(fail(Error::Fixed(ErrFileExists)));
  } else if (policy == "overwrite") {
    // Only a file is replaced: a folder stays, and a link is refused as the
    // name rules refuse links anywhere in the share.
    struct stat st;
    if (::fstatat(dir_.get(), leaf_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISLNK(st.st_mode)) return Fail(fail(Error::Fixed(ErrSymlinkNotAllowed)));
      if (S_ISDIR(st.st_mode))
        return Fail(fail(Error::FromErrno("replace", pathOf(leaf_), EEXIST).Wrap("place file")));
    }
    if ((err = placeReplacing(leaf_)) != 0)
      return Fail(fail(Error::FromErrno("replace", pathOf(leaf_), err).Wrap("place file")));
    placed = leaf_;
  } else if (policy == "rename") {
    const std::string_view ext = Extension(leaf_);
    const std::string_view stem = std::string_view(leaf_).substr(0, leaf_.size() - ext.size());
    // The first free number, so a number freed by a deletion is used again.
    for (int n = 1; n <= kMaxRenameAttempts && placed.empty(); ++n) {
      std::string candidate;
      candidate.append(stem).append(" (").append(std::to_string(n)).append(")").append(ext);
      err = placeNoReplace(candidate);
      if (err == 0)
        placed = std::move(candidate);
      else if (err != EEXIST)
        return Fail(fail(Error::FromErrno("link", pathOf(candidate), err).Wrap("place file")));
    }
    if (placed.empty()) return Fail(fail(Error("too many conflicts")));
  } else {
    return Fail(fail(Error("unknown conflict policy: " + std::string(policy))));
  }

  // The stored file's own status, from the descriptor: whatever the name
  // holds a moment later, this is what was written.
  struct stat st;
  const int statErr = ::fstat(file_.get(), &st) == 0 ? 0 : errno;
  file_.Reset();
  finished_ = true;
  if (statErr != 0) return Fail(Error::FromErrno("stat", pathOf(placed), statErr).Wrap("stat file"));
  FileInfo info = FileInfoFromStat(placed, st);
  info.IsDir = false;
  return info;
}

}  // namespace pelmor::fileops
