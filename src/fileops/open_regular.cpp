// FileManager::OpenRegular: an open regular file and its status, for readers
// that must not reopen the name (thumbnails).

#include <sys/stat.h>

#include <cerrno>

#include "fileops/errors.h"
#include "fileops/file_manager.h"

namespace pelmor::fileops {

Result<FileManager::OpenedFile> FileManager::OpenRegular(std::string_view name) const {
  auto opened = OpenForRead(name);
  if (!opened) return Fail(opened.error());
  OpenedFile f;
  f.fd = UniqueFd(*opened);
  if (::fstat(f.fd.get(), &f.st) != 0) return Fail(Error::FromErrno("stat", name, errno));
  if (!S_ISREG(f.st.st_mode)) return Fail(Error::Fixed(ErrNotRegularFile));
  return f;
}

}  // namespace pelmor::fileops
