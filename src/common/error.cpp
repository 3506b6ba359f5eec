/*
 * Builds Error values from errno. FromErrno and FromErrno2 join the operation, the path or paths
 * and the system text into one message, and KindOf maps the errno to the ErrorKind that callers
 * test after any wrapping.
 */
#include "common/error.h"

#include <cerrno>
#include <cstring>

namespace pelmor {

std::string Error::ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, possibly not in buf.
  std::string text = strerror_r(err, buf, sizeof buf);
  // Only a leading ASCII capital is lowered, so "Permission denied" reads "permission denied"
  // inside a wrapped chain; empty text is left as it is.
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

ErrorKind Error::KindOf(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::Permission;
    case ENOTEMPTY: return ErrorKind::NotEmpty;
    case EEXIST: return ErrorKind::Exists;
    case ENOTDIR: return ErrorKind::NotDir;
    case EISDIR: return ErrorKind::IsDir;
    case ENOSPC: return ErrorKind::NoSpace;
    case ELOOP: return ErrorKind::Loop;
    case ETIMEDOUT: return ErrorKind::Timeout;
    // Any errno not listed, EBUSY for one, gives Other, so IsNotFound and the other kind checks
    // are false for it.
    default: return ErrorKind::Other;
  }
}

Error Error::FromErrno(std::string_view op, std::string_view path, int err) {
  std::string msg;
  msg.reserve(op.size() + path.size() + 40);
  msg.append(op).append(" ").append(path).append(": ").append(ErrnoText(err));
  return Error(std::move(msg), KindOf(err));
}

Error Error::FromErrno2(std::string_view op, std::string_view a, std::string_view b, int err) {
  std::string msg;
  // Same shape as FromErrno with both names, e.g. "rename a b: no such file or directory".
  msg.append(op).append(" ").append(a).append(" ").append(b).append(": ").append(ErrnoText(err));
  return Error(std::move(msg), KindOf(err));
}

}  // namespace pelmor
