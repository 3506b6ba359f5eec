/*
 * Turns a COPY or MOVE Destination value into a share-relative name. A URL prefix is checked
 * against the request's Host and stripped, and the remaining path is validated, percent-decoded
 * and required to lie at or below kRoot. NameBelowRoot then cuts off the root and the slashes.
 */
#include "dav/destination.h"

#include "net/headers.h"
#include "net/request.h"

namespace pelmor::dav {

std::string NameBelowRoot(std::string_view path) {
  // Both "/dav/" and the bare "/dav" give the share, and "/dav/x/y/" becomes "x/y".
  if (path.starts_with(kRoot)) path.remove_prefix(kRoot.size());
  else if (path == kRoot.substr(0, kRoot.size() - 1)) path = {};
  while (path.starts_with('/')) path.remove_prefix(1);
  while (path.ends_with('/')) path.remove_suffix(1);
  return std::string(path);
}

Result<std::string> ParseDestination(std::string_view value, std::string_view host) {
  std::string_view path = value;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (value.size() >= scheme.size() && http::EqualFold(value.substr(0, scheme.size()), scheme)) {
      std::string_view rest = value.substr(scheme.size());
      size_t slash = rest.find('/');
      std::string_view authority = rest.substr(0, slash);
      if (authority.empty()) return Fail(Error("Destination without a host", ErrorKind::InvalidName));
      // The authority is compared whole, port included, so "h:8080" does not match a host of "h".
      if (!http::EqualFold(authority, host)) return Fail(Error("Destination names another server", ErrorKind::Other));
      // A URL with no path gets "/", which the root check below then refuses as Permission.
      path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
      break;
    }
  }
  if (!path.starts_with('/')) return Fail(Error("Destination is neither a URL nor an absolute path", ErrorKind::InvalidName));
  if (path.find_first_of("?#") != std::string_view::npos)
    return Fail(Error("Destination with a query or fragment", ErrorKind::InvalidName));
  auto decoded = http::PathUnescape(path);
  if (!decoded) return Fail(Error("Destination with a malformed escape", ErrorKind::InvalidName));
  // The root test runs on the decoded text, which is the same text NameBelowRoot then cuts.
  if (*decoded != kRoot.substr(0, kRoot.size() - 1) && !decoded->starts_with(kRoot))
    return Fail(Error("Destination outside " + std::string(kRoot), ErrorKind::Permission));
  return NameBelowRoot(*decoded);
}

}  // namespace pelmor::dav
