#include "fileops/locate.h"

#include <fcntl.h>

#include <vector>

#include "fileops/errors.h"
#include "fileops/path_lex.h"

namespace pelmor::fileops {

Error NameError(const Error& e) {
  if (e.Is(ErrSymlinkNotAllowed)) return e;
  return Error(e.message(), ErrorKind::InvalidName);
}

Result<Located> Locate(const std::string& sharedDir, std::string_view name) {
  auto target = ResolveName(sharedDir, name);
  if (!target) return Fail(NameError(target.error()));
  Located out;
  const size_t slash = target->rel.rfind('/');
  const std::string parentRel = slash == std::string::npos ? "" : target->rel.substr(0, slash);
  out.leaf = slash == std::string::npos ? target->rel : target->rel.substr(slash + 1);
  int fd = OpenInShare(sharedDir, parentRel, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError("open", JoinPath(sharedDir, parentRel), -fd));
  out.parent.Reset(fd);
  out.target = std::move(*target);
  return out;
}

std::vector<std::string> SplitComponents(std::string_view rel) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t end = rel.find('/', start);
    if (end == std::string_view::npos) end = rel.size();
    if (end > start) out.emplace_back(rel.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace pelmor::fileops
