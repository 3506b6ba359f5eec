/*
 * Looks up the build-time embedded files by relative path: the path is first checked lexically,
 * then matched exactly against each embedded record in turn, and ReadDistFile answers only the
 * uncompressed bytes of the record FindDistFile finds.
 */
#include "server/dist_files.h"

namespace pelmor::server {
namespace {

// Accepts "." alone, or slash-separated elements where none is empty, "." or "..". For example,
// "assets/index.js" passes, while "a//b" and "a/../b" fail.
bool ValidPath(std::string_view p) {
  if (p == ".") return true;
  if (p.empty() || p.starts_with("/") || p.ends_with("/")) return false;
  size_t start = 0;
  for (;;) {
    size_t slash = p.find('/', start);
    std::string_view elem = p.substr(start, slash - start);
    if (elem.empty() || elem == "." || elem == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

}  // namespace

Result<const EmbeddedFile*> FindDistFile(std::string_view path) {
  if (!ValidPath(path)) return Fail("open " + std::string(path) + ": invalid argument");
  for (const auto& f : EmbeddedDistFiles()) {
    if (f.path == path) return &f;
  }
  return Fail("open " + std::string(path) + ": file does not exist", ErrorKind::NotFound);
}

Result<std::string_view> ReadDistFile(std::string_view path) {
  auto f = FindDistFile(path);
  if (!f) return Fail(f.error());
  return (*f)->data;
}

}  // namespace pelmor::server
