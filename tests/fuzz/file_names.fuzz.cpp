// Client names of files against a small shared folder holding links that
// lead out of it: the name rules and GetFilePath never crash; an accepted
// name resolves lexically below the folder; whatever OpenForRead opens is
// the very entry the name names (never something outside, never a
// shortened name); and the path a rename-policy save would take stays below
// the folder too.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fileops/file_manager.h"
#include "fileops/name_rules.h"
#include "fileops/path_lex.h"

namespace {

using namespace pelmor::fileops;

void Check(bool ok, const char* what, std::string_view name) {
  if (!ok) {
    fprintf(stderr, "check failed: %s (name of %zu bytes)\n", what, name.size());
    std::abort();
  }
}

// The shared folder (its real path) with a file, a subfolder and links.
const std::string& SharedDir() {
  static const std::string dir = [] {
    char tmpl[] = "/tmp/pelmor-fuzz-names-XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    char real[PATH_MAX];
    if (!realpath(tmpl, real)) std::abort();
    std::string d = real;
    mkdir((d + "/sub").c_str(), 0755);
    mkdir((d + "/sub/deeper").c_str(), 0755);
    for (const char* f : {"/a.txt", "/a", "/sub/b.txt", "/sub/deeper/c"}) close(creat((d + f).c_str(), 0644));
    symlink("/etc", (d + "/out").c_str());
    symlink("..", (d + "/sub/up").c_str());
    symlink("a.txt", (d + "/alias.txt").c_str());
    return d;
  }();
  return dir;
}

bool Below(std::string_view path, std::string_view dir) {
  return path.size() > dir.size() && path.starts_with(dir) && path[dir.size()] == '/';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string dir = SharedDir();
  static const auto fm = NewFileManager(dir);
  std::string_view name(reinterpret_cast<const char*>(data), size);

  const std::string clean = CleanPath(name);
  Check(CleanPath(clean) == clean, "CleanPath is not idempotent", name);

  const bool valid = validateFilename(name).has_value();
  auto path = fm->GetFilePath(name);
  if (!valid) Check(!path, "GetFilePath accepted a name the rules refuse", name);
  if (!path) return 0;

  Check(Below(*path, dir), "resolved path is not below the shared folder", name);
  Check(*path == dir + "/" + clean, "resolved path is not the folder joined with the clean name", name);

  auto fd = fm->OpenForRead(name);
  if (fd) {
    char link[64], real[PATH_MAX + 1];
    snprintf(link, sizeof link, "/proc/self/fd/%d", *fd);
    ssize_t n = readlink(link, real, PATH_MAX);
    close(*fd);
    Check(n > 0, "readlink of the opened descriptor", name);
    Check(std::string_view(real, static_cast<size_t>(n)) == *path, "opened another entry than the name names", name);
  }

  auto target = fm->resolveConflict(name, "rename");
  if (target) Check(Below(*target, dir), "rename target is not below the shared folder", name);
  return 0;
}
