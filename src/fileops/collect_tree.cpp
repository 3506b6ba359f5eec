// FileManager::CollectTree: a walk through folder descriptors opened with
// O_NOFOLLOW below the share, so the tree can only hold what lies inside.

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "fileops/locate.h"
#include "fileops/name_rules.h"
#include "fileops/path_lex.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {
namespace {

TreeEntry EntryFromStat(std::string rel, std::string name, const struct stat& st) {
  TreeEntry e;
  e.rel = std::move(rel);
  e.isDir = S_ISDIR(st.st_mode);
  // Folders carry a trailing "/" in name and report size 0, while rel stays without the slash.
  e.name = e.isDir ? std::move(name) + "/" : std::move(name);
  e.size = e.isDir ? 0 : static_cast<uint64_t>(st.st_size);
  e.modified = st.st_mtim;
  e.dev = st.st_dev;
  e.ino = st.st_ino;
  e.mode = st.st_mode;
  return e;
}

// An empty prefix gives the bare name, so top-level entries have no leading slash: ("", "x") is
// "x", ("a", "x") is "a/x".
std::string Join(const std::string& a, const std::string& b) { return a.empty() ? b : a + "/" + b; }

// Whether an entry of this status belongs in an archive.
bool Archivable(const struct stat& st) { return S_ISDIR(st.st_mode) || S_ISREG(st.st_mode); }

// Appends entries depth first into the caller's vector: each folder entry is followed by its own
// contents before its next sibling. shared_ is used only to spell paths in errors.
class Walker {
 public:
  Walker(std::string shared, std::vector<TreeEntry>& out) : shared_(std::move(shared)), out_(out) {}

  // Adds the entry `leaf` of the open folder dirFd, and all below it.
  Status Add(int dirFd, std::string rel, std::string name, const struct stat& st) {
    out_.push_back(EntryFromStat(std::move(rel), std::move(name), st));
    if (!S_ISDIR(st.st_mode)) return {};
    const TreeEntry& e = out_.back();
    const std::string leaf = BaseName(e.rel);
    // dirFd is the folder holding the entry, so only the last component is opened relative to it,
    // and O_NOFOLLOW refuses a link put there after the status was taken.
    int fd = ::openat(dirFd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return Fail(OpenError("open", JoinPath(shared_, e.rel), errno));
    UniqueFd sub(fd);
    // Copies: the entries may move while the folder's contents are added.
    std::string subRel = e.rel, subName = e.name.substr(0, e.name.size() - 1);
    return AddContents(sub.get(), subRel, subName);
  }

  // Adds everything the open folder holds, sorted by name.
  Status AddContents(int dirFd, const std::string& rel, const std::string& name) {
    // A fresh descriptor for the folder, because closedir closes the one given to fdopendir, and
    // dirFd must stay open for the fstatat and openat calls below.
    int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return Fail(Error::FromErrno("open", JoinPath(shared_, rel), errno));
    DIR* d = ::fdopendir(fd);
    if (d == nullptr) {
      ::close(fd);
      return Fail(Error::FromErrno("open", JoinPath(shared_, rel), errno));
    }
    std::vector<std::string> names;
    for (;;) {
      // errno is cleared so that a null from readdir can be told apart: the end of the folder
      // leaves it 0, a failure sets it.
      errno = 0;
      dirent* e = ::readdir(d);
      if (e == nullptr) break;
      if (e->d_name[0] == '.' || e->d_type == DT_LNK) continue;  // hidden, ".", "..", links
      names.emplace_back(e->d_name);
    }
    const int err = errno;
    ::closedir(d);
    if (err != 0) return Fail(Error::FromErrno("readdirent", JoinPath(shared_, rel), err));
    std::sort(names.begin(), names.end());
    // One allocation for a large folder; growth stays geometric for many small ones.
    if (const size_t need = out_.size() + names.size(); need > out_.capacity())
      out_.reserve(std::max(need, 2 * out_.capacity()));
    for (const auto& n : names) {
      struct stat st;
      // Entries whose d_type was unknown pass the filter above; AT_SYMLINK_NOFOLLOW and Archivable
      // then drop links, pipes and devices here.
      if (::fstatat(dirFd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone meanwhile
      if (!Archivable(st)) continue;
      // The first failing entry ends the whole walk with its error.
      if (auto ok = Add(dirFd, Join(rel, n), Join(name, n), st); !ok) return ok;
    }
    return {};
  }

 private:
  std::string shared_;
  std::vector<TreeEntry>& out_;
};

}  // namespace

Result<Tree> FileManager::CollectTree(std::string_view folder, const std::vector<std::string>& names) const {
  const auto shared = dir();
  std::string rel;
  if (!folder.empty()) {
    auto resolved = ResolveName(*shared, folder);
    if (!resolved) return Fail(NameError(resolved.error()));
    rel = resolved->rel;
  }
  // OpenInShare reports failure as a negative errno, hence -fd below.
  int fd = OpenInShare(*shared, rel, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError("open", JoinPath(*shared, rel), -fd));
  UniqueFd top(fd);
  struct stat st;
  if (::fstat(top.get(), &st) != 0) return Fail(Error::FromErrno("stat", JoinPath(*shared, rel), errno));

  Tree tree;
  // With no folder given, the tree is named after the last component of the share's own path.
  tree.folderName = BaseName(rel.empty() ? CleanPath(*shared) : rel);
  tree.folderModified = st.st_mtim;
  Walker walker(*shared, tree.entries);
  // Without names, the folder's whole contents are taken, with display names starting at the
  // folder itself, without a prefix.
  if (names.empty()) {
    if (auto ok = walker.AddContents(top.get(), rel, ""); !ok) return Fail(ok.error());
    return tree;
  }
  std::vector<std::string> picked = names;
  std::sort(picked.begin(), picked.end());
  // Sorting and removing duplicates makes each named entry appear once and in byte order:
  // {"b","a","b"} becomes {"a","b"}.
  picked.erase(std::unique(picked.begin(), picked.end()), picked.end());
  for (const auto& n : picked) {
    if (auto ok = validateFilename(n); !ok) return Fail(Error(ok.error().message(), ErrorKind::InvalidName));
    if (n.find('/') != std::string::npos) return Fail(Error("name holds a '/': " + n, ErrorKind::InvalidName));
    struct stat est;
    if (::fstatat(top.get(), n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0)
      return Fail(Error::FromErrno("lstat", JoinPath(*shared, Join(rel, n)), errno));
    // A named link is refused outright, while other entries that are neither files nor folders are
    // skipped silently.
    if (S_ISLNK(est.st_mode)) return Fail(Error::Fixed(ErrSymlinkNotAllowed));
    if (!Archivable(est)) continue;
    if (auto ok = walker.Add(top.get(), Join(rel, n), n, est); !ok) return Fail(ok.error());
  }
  return tree;
}

}  // namespace pelmor::fileops
