// FileManager::MakeDir: one component at a time below a descriptor of the
// shared folder, so no link met on the way is ever followed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fileops/file_manager.h"
#include "fileops/locate.h"
#include "fileops/path_lex.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {

Result<FileInfo> FileManager::MakeDir(std::string_view name) const {
  const auto shared = dir();
  auto target = ResolveName(*shared, name);
  if (!target) return Fail(NameError(target.error()));
  const std::vector<std::string> parts = SplitComponents(target->rel);

  int rootFd = OpenInShare(*shared, "", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (rootFd < 0) return Fail(OpenError("open", *shared, -rootFd).Wrap("make folder"));
  // chain[i] is the folder holding parts[i]; created[i] says this call made parts[i].
  std::vector<UniqueFd> chain;
  chain.emplace_back(rootFd);
  std::vector<bool> created(parts.size(), false);

  auto fail = [&](Error e) -> Result<FileInfo> {
    // Undo newest first; a folder someone filled meanwhile stays (rmdir fails).
    for (size_t i = parts.size(); i-- > 0;)
      if (created[i]) (void)::unlinkat(chain[i].get(), parts[i].c_str(), AT_REMOVEDIR);
    return Fail(e.Wrap("make folder"));
  };

  std::string sofar;
  for (size_t i = 0; i < parts.size(); ++i) {
    sofar = sofar.empty() ? parts[i] : sofar + "/" + parts[i];
    const std::string shown = JoinPath(*shared, sofar);
    const bool last = i + 1 == parts.size();
    if (::mkdirat(chain[i].get(), parts[i].c_str(), 0755) == 0) {
      created[i] = true;
    } else if (errno != EEXIST || last) {
      return fail(Error::FromErrno("mkdir", shown, errno));
    }
    // A link in the way gives ELOOP, a file ENOTDIR.
    int fd = OpenBeneath(chain[i].get(), parts[i], O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(OpenError("open", shown, -fd));
    chain.emplace_back(fd);
  }
  struct stat st;
  if (::fstat(chain.back().get(), &st) != 0) return fail(Error::FromErrno("stat", target->path, errno));
  return FileInfoFromStat(parts.back(), st);
}

}  // namespace pelmor::fileops
