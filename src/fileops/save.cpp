#include <fcntl.h>

#include <algorithm>
#include <vector>

#include "fileops/file_manager.h"
#include "fileops/name_rules.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;

}  // namespace

Result<std::unique_ptr<PendingSave>> FileManager::BeginSave(std::string_view name, int64_t maxSize,
                                                            std::string_view policy) const {
  const auto shared = dir();
  if (auto ok = validateFilename(name); !ok) return Fail(ok.error());
  auto target = ResolveConflict(*shared, name, policy);
  if (!target) return Fail(target.error());

  const size_t slash = target->rel.rfind('/');
  const std::string parentRel = slash == std::string::npos ? "" : target->rel.substr(0, slash);
  std::string leaf = slash == std::string::npos ? target->rel : target->rel.substr(slash + 1);
  const std::string tempPath = target->path + ".tmp";

  int fd = OpenInShare(*shared, parentRel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    Error e = OpenError("open", tempPath, -fd);
    return Fail(e.Is(ErrSymlinkNotAllowed) ? e : e.Wrap("create temp file"));
  }
  UniqueFd parent(fd);
  // Exclusive: two saves of one target cannot share a temporary file, and
  // a link under the temporary name is never followed.
  fd = ::openat(parent.get(), (leaf + ".tmp").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return Fail(Error::FromErrno("open", tempPath, errno).Wrap("create temp file"));
  return std::unique_ptr<PendingSave>(
      new PendingSave(std::move(parent), UniqueFd(fd), std::move(leaf), std::move(target->path), maxSize));
}

Result<FileInfo> FileManager::SaveFile(std::string_view name, const ReadFn& source, int64_t maxSize,
                                       std::string_view policy) const {
  auto pending = BeginSave(name, maxSize, policy);
  if (!pending) return Fail(pending.error());
  PendingSave& save = **pending;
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
  return save.Commit();
}

}  // namespace pelmor::fileops
