#include "fileops/tree_reader.h"

#include <fcntl.h>

#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {

Result<UniqueFd> TreeReader::Open(std::string_view rel) const {
  // O_NONBLOCK so that a named pipe swapped in cannot hold the caller;
  // cleared afterwards, as OpenForRead does.
  int fd = OpenBeneath(shared_.get(), rel, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return Fail(OpenError("open", rel, -fd));
  UniqueFd out(fd);
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return out;
}

}  // namespace pelmor::fileops
