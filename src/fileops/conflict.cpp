/*
 * Picks the path a save of a name lands on. That is the name itself when nothing is there;
 * otherwise the policy decides: "error" fails, "overwrite" keeps the path unless it is a link, and
 * "rename" takes the first free numbered variant.
 */
#include <sys/stat.h>

#include <cerrno>

#include "fileops/errors.h"
#include "fileops/path_lex.h"
#include "fileops/resolve.h"

namespace pelmor::fileops {
namespace {

constexpr int kMaxRenameAttempts = 999;

bool NothingAt(const std::string& path, bool followLinks) {
  struct stat st;
  int rc = followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
  // Any failure other than ENOENT counts as occupied, and so does a success.
  return rc != 0 && errno == ENOENT;
}

}  // namespace

Result<ResolvedPath> ResolveConflict(const std::string& sharedDir, std::string_view name,
                                     std::string_view policy) {
  auto target = ResolveName(sharedDir, name);
  if (!target) return target;
  // Only "nothing there" is free; any other status failure counts as taken.
  if (NothingAt(target->path, /*followLinks=*/true)) return target;

  if (policy == "error") return Fail(Error::Fixed(ErrFileExists));
  if (policy == "overwrite") {
    struct stat st;
    if (::lstat(target->path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
      return Fail(Error::Fixed(ErrSymlinkNotAllowed));
    return target;
  }
  if (policy == "rename") {
    const std::string_view ext = Extension(name);
    // With stem S and extension E, candidates run S (1)E, S (2)E and so on up to 999, each
    // resolved again so the name rules still apply.
    const std::string_view stem = name.substr(0, name.size() - ext.size());
    // The first free number, so a number freed by a deletion is used again.
    for (int n = 1; n <= kMaxRenameAttempts; ++n) {
      std::string candidate;
      candidate.append(stem).append(" (").append(std::to_string(n)).append(")").append(ext);
      auto resolved = ResolveName(sharedDir, candidate);
      if (!resolved) return resolved;
      // Candidates are checked without following links, so a dangling link still occupies its
      // name.
      if (NothingAt(resolved->path, /*followLinks=*/false)) return resolved;
    }
    return Fail("too many conflicts");
  }
  return Fail("unknown conflict policy: " + std::string(policy));
}

}  // namespace pelmor::fileops
