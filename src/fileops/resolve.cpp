#include "fileops/resolve.h"

#include <sys/stat.h>

#include <cerrno>

#include "fileops/errors.h"
#include "fileops/name_rules.h"
#include "fileops/path_lex.h"

namespace pelmor::fileops {
namespace {

bool IsTraversal(std::string_view rel) { return rel == ".." || rel.starts_with("../"); }

}  // namespace

Status CheckNoSymlinks(const std::string& sharedDir, std::string_view name) {
  // The system calls would see the name cut at a zero byte and act on
  // another entry ("a.txt\0.html" as "a.txt"): refuse it as they would.
  if (name.find('\0') != std::string_view::npos)
    return Fail(Error::FromErrno("lstat", JoinPath(sharedDir, name), EINVAL));
  size_t pos = 0;
  for (;;) {
    const size_t slash = name.find('/', pos);
    struct stat st;
    if (::lstat(JoinPath(sharedDir, name.substr(0, slash)).c_str(), &st) != 0) break;  // nothing below exists
    if (S_ISLNK(st.st_mode)) return Fail(Error::Fixed(ErrSymlinkNotAllowed));
    if (slash == std::string_view::npos) break;
    pos = slash + 1;
  }
  return {};
}

Result<ResolvedPath> ResolveNameToOpen(const std::string& sharedDir, std::string_view name) {
  if (auto ok = validateFilename(name); !ok) return Fail(ok.error());
  // As CheckNoSymlinks refuses it: the open would see the name cut short.
  if (name.find('\0') != std::string_view::npos)
    return Fail(Error::FromErrno("lstat", JoinPath(sharedDir, name), EINVAL));
  ResolvedPath out{JoinPath(sharedDir, name), CleanPath(name)};
  auto absShared = AbsPath(sharedDir);
  if (!absShared) return Fail(absShared.error().Wrap("get absolute shared dir"));
  auto absFull = AbsPath(out.path);
  if (!absFull) return Fail(absFull.error().Wrap("get absolute file path"));
  auto rel = RelPath(*absShared, *absFull);
  if (!rel) return Fail(rel.error().Wrap("rel path"));
  if (IsTraversal(*rel)) return Fail("path traversal detected");
  return out;
}

Result<ResolvedPath> ResolveName(const std::string& sharedDir, std::string_view name) {
  auto out = ResolveNameToOpen(sharedDir, name);
  if (!out) return out;
  if (auto ok = CheckNoSymlinks(sharedDir, name); !ok) return Fail(ok.error());
  return out;
}

Error OpenError(std::string_view op, std::string_view path, int err) {
  if (err == ELOOP) return Error::Fixed(ErrSymlinkNotAllowed);
  return Error::FromErrno(op, path, err);
}

}  // namespace pelmor::fileops
