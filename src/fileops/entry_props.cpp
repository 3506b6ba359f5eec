// Client properties of entries as extended attributes. The entry is opened
// through the shared folder (no link followed) and the attributes are read
// and written on the descriptor, so a name swapped meanwhile cannot send
// them elsewhere.

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "fileops/file_manager.h"
#include "fileops/locate.h"
#include "fileops/resolve.h"

namespace pelmor::fileops {
namespace {

// EOPNOTSUPP says the file system keeps no such attributes: a refusal, not a fault.
Error PropError(std::string_view op, std::string_view path, int err) {
  if (err == EOPNOTSUPP) return Error(std::string(op) + " " + std::string(path) + ": " + Error::ErrnoText(err),
                                      ErrorKind::Permission);
  if (err == E2BIG || err == ERANGE) return Error(std::string(op) + " " + std::string(path) + ": " +
                                                  Error::ErrnoText(err), ErrorKind::NoSpace);
  return Error::FromErrno(op, path, err);
}

struct OpenEntry {
  UniqueFd fd;
  std::string shown;
};

Result<OpenEntry> OpenEntryAt(const std::string& shared, std::string_view name) {
  std::string rel, shown = shared;
  if (!name.empty()) {
    auto target = ResolveName(shared, name);
    if (!target) return Fail(NameError(target.error()));
    rel = target->rel;
    shown = target->path;
  }
  // Attributes need a real descriptor, not O_PATH; O_NONBLOCK keeps a pipe from holding us.
  int fd = OpenInShare(shared, rel, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(OpenError("open", shown, -fd));
  return OpenEntry{UniqueFd(fd), std::move(shown)};
}

}  // namespace

Result<std::vector<std::pair<std::string, std::string>>> FileManager::ReadProps(std::string_view name) const {
  auto entry = OpenEntryAt(*dir(), name);
  if (!entry) return Fail(entry.error());
  std::vector<std::pair<std::string, std::string>> out;
  std::string names;
  for (;;) {
    ssize_t n = ::flistxattr(entry->fd.get(), nullptr, 0);
    if (n < 0) {
      if (errno == EOPNOTSUPP) return out;  // nothing can have been kept
      return Fail(PropError("listxattr", entry->shown, errno));
    }
    names.resize(static_cast<size_t>(n));
    n = ::flistxattr(entry->fd.get(), names.data(), names.size());
    if (n >= 0) {
      names.resize(static_cast<size_t>(n));
      break;
    }
    if (errno != ERANGE) return Fail(PropError("listxattr", entry->shown, errno));
  }
  for (size_t pos = 0; pos < names.size();) {
    size_t end = names.find('\0', pos);
    if (end == std::string::npos) end = names.size();
    std::string key = names.substr(pos, end - pos);
    pos = end + 1;
    if (!key.starts_with(kPropPrefix)) continue;
    std::string value;
    for (;;) {
      ssize_t n = ::fgetxattr(entry->fd.get(), key.c_str(), nullptr, 0);
      if (n < 0) break;  // removed meanwhile
      value.resize(static_cast<size_t>(n));
      n = ::fgetxattr(entry->fd.get(), key.c_str(), value.data(), value.size());
      if (n >= 0) {
        value.resize(static_cast<size_t>(n));
        out.emplace_back(key.substr(kPropPrefix.size()), std::move(value));
        break;
      }
      if (errno != ERANGE) break;
    }
  }
  return out;
}

Status FileManager::WriteProp(std::string_view name, std::string_view key, std::string_view value) const {
  auto entry = OpenEntryAt(*dir(), name);
  if (!entry) return Fail(entry.error());
  std::string full = std::string(kPropPrefix) + std::string(key);
  if (key.find('\0') != std::string_view::npos || full.size() > 255)
    return Fail(PropError("setxattr", entry->shown, ERANGE));
  if (::fsetxattr(entry->fd.get(), full.c_str(), value.data(), value.size(), 0) != 0)
    return Fail(PropError("setxattr", entry->shown, errno));
  return {};
}

Status FileManager::RemoveProp(std::string_view name, std::string_view key) const {
  auto entry = OpenEntryAt(*dir(), name);
  if (!entry) return Fail(entry.error());
  std::string full = std::string(kPropPrefix) + std::string(key);
  if (key.find('\0') != std::string_view::npos || full.size() > 255) return {};  // never stored
  if (::fremovexattr(entry->fd.get(), full.c_str()) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
    return Fail(PropError("removexattr", entry->shown, errno));
  return {};
}

}  // namespace pelmor::fileops
