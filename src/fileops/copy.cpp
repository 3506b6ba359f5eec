// FileManager::Copy, built from the manager's own safe steps: folders by
// MakeDir, files by a pending file that is named only when complete, so a
// copy cut short never leaves a partial file under the target's name.

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "fileops/path_lex.h"

namespace pelmor::fileops {
namespace {

constexpr size_t kChunk = 256 * 1024;

// A taken name is Exists here, as MakeDir reports it for folders.
Error Taken(const Error& e) { return e.Is(ErrFileExists) ? Error(e.message(), ErrorKind::Exists) : e; }

std::string ParentOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return slash == std::string_view::npos ? std::string() : std::string(name.substr(0, slash));
}

}  // namespace

Status FileManager::Copy(std::string_view from, std::string_view to, bool deep, int64_t maxSize) const {
  const std::string a = CleanPath(from), b = CleanPath(to);
  if (a == b || (b.size() > a.size() && b.starts_with(a) && b[a.size()] == '/'))
    return Fail(Error("copy " + a + " " + b + ": cannot copy a folder into itself", ErrorKind::IntoItself));
  auto st = StatEntry(from);
  if (!st) return Fail(st.error().Wrap("copy"));
  if (S_ISDIR(st->st_mode)) {
    if (auto made = MakeDir(to); !made) return Fail(made.error().Wrap("copy"));
  } else if (S_ISREG(st->st_mode)) {
    auto src = OpenForDownload(from);
    if (!src) return Fail(src.error().Wrap("copy"));
    auto pending = CreatePendingFile(ParentOf(b), BaseName(b), maxSize, "error");
    if (!pending) return Fail(Taken(pending.error()).Wrap("copy"));
    std::vector<char> buf(kChunk);
    for (;;) {
      ssize_t n = ::read(src->fd.get(), buf.data(), buf.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("read", a, errno).Wrap("copy"));
      if (n == 0) break;
      if (auto w = (*pending)->Write(std::string_view(buf.data(), static_cast<size_t>(n))); !w)
        return Fail(w.error().Wrap("copy"));
    }
    if (auto done = (*pending)->Commit("error"); !done) return Fail(Taken(done.error()).Wrap("copy"));
  } else {
    return Fail(Error::Fixed(ErrNotRegularFile));
  }
  // Properties belong to the copy as much as the bytes do.
  if (auto props = ReadProps(from); props) {
    for (const auto& [key, value] : *props)
      if (auto w = WriteProp(to, key, value); !w) return Fail(w.error().Wrap("copy"));
  }
  if (!S_ISDIR(st->st_mode) || !deep) return {};
  std::vector<std::string> names;
  auto listed = VisitFilesAt(from, [&](std::string_view name, const struct stat&) { names.emplace_back(name); });
  if (!listed) return Fail(listed.error().Wrap("copy"));
  for (const auto& n : names)
    if (auto c = Copy(JoinPath(a, n), JoinPath(b, n), true, maxSize); !c) return c;
  return {};
}

}  // namespace pelmor::fileops
