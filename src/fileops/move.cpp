// FileManager::Move: renameat2 between the two holding folders, opened below
// the shared folder. RENAME_NOREPLACE makes "is the target free?" and the
// rename one step, so no other writer can slip in between.

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>

#include <cerrno>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "fileops/locate.h"
#include "fileops/path_lex.h"

namespace pelmor::fileops {
namespace {

constexpr int kMaxRenameAttempts = 999;

bool IsPolicy(std::string_view p) { return p == "rename" || p == "overwrite" || p == "error"; }

}  // namespace

Result<FileInfo> FileManager::Move(std::string_view from, std::string_view to, std::string_view policy) const {
  const auto shared = dir();
  auto src = Locate(*shared, from);
  if (!src) return Fail(src.error().Wrap("move"));
  auto dst = Locate(*shared, to);
  if (!dst) return Fail(dst.error().Wrap("move"));
  const std::string& a = src->target.rel;
  const std::string& b = dst->target.rel;
  // Lexically enough: no path on the way may be a link.
  if (a == b || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/'))
    return Fail(Error("move " + src->target.path + " " + dst->target.path + ": cannot move a folder into itself",
                      ErrorKind::IntoItself));
  if (!IsPolicy(policy)) return Fail("unknown conflict policy: " + std::string(policy));

  struct stat sst;
  if (::fstatat(src->parent.get(), src->leaf.c_str(), &sst, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno("lstat", src->target.path, errno).Wrap("move"));
  if (S_ISLNK(sst.st_mode)) return Fail(Error::Fixed(ErrSymlinkNotAllowed));

  const int sp = src->parent.get(), dp = dst->parent.get();
  auto renameErr = [&](const std::string& toPath, int err) {
    return Error::FromErrno2("rename", src->target.path, toPath, err).Wrap("move");
  };
  std::string finalLeaf = dst->leaf;
  if (::renameat2(sp, src->leaf.c_str(), dp, dst->leaf.c_str(), RENAME_NOREPLACE) != 0) {
    if (errno != EEXIST) return Fail(renameErr(dst->target.path, errno));
    if (policy == "error") return Fail(renameErr(dst->target.path, EEXIST));
    if (policy == "overwrite") {
      struct stat dst_st;
      if (::fstatat(dp, dst->leaf.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(dst_st.st_mode)) return Fail(Error::Fixed(ErrSymlinkNotAllowed));
        // A folder is never replaced, and a folder never replaces a file.
        if (S_ISDIR(dst_st.st_mode) || S_ISDIR(sst.st_mode)) return Fail(renameErr(dst->target.path, EEXIST));
      }
      if (::renameat(sp, src->leaf.c_str(), dp, dst->leaf.c_str()) != 0) {
        int err = errno;
        // The target turned into a folder since the check above.
        if (err == EISDIR || err == ENOTEMPTY || err == ENOTDIR) err = EEXIST;
        return Fail(renameErr(dst->target.path, err));
      }
    } else {  // rename: the first free "name (n).ext" next to the target
      const std::string_view ext = Extension(dst->leaf);
      const std::string_view stem = std::string_view(dst->leaf).substr(0, dst->leaf.size() - ext.size());
      bool moved = false;
      for (int n = 1; n <= kMaxRenameAttempts && !moved; ++n) {
        std::string candidate;
        candidate.append(stem).append(" (").append(std::to_string(n)).append(")").append(ext);
        if (::renameat2(sp, src->leaf.c_str(), dp, candidate.c_str(), RENAME_NOREPLACE) == 0) {
          finalLeaf = std::move(candidate);
          moved = true;
        } else if (errno != EEXIST) {
          return Fail(renameErr(JoinPath(*shared, JoinPath(b, "../" + candidate)), errno));
        }
      }
      if (!moved) return Fail("move: too many conflicts");
    }
  }
  struct stat st;
  if (::fstatat(dp, finalLeaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return Fail(Error::FromErrno("lstat", JoinPath(*shared, b), errno).Wrap("move"));
  return FileInfoFromStat(finalLeaf, st);
}

}  // namespace pelmor::fileops
