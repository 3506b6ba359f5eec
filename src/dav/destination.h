#pragma once
// The Destination header of COPY and MOVE: an absolute URL on this same
// server, or an absolute path, that must lie below the WebDAV root.

#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmor::dav {

inline constexpr std::string_view kRoot = "/dav/";

// The share-relative name the header points at, percent-decoded, without
// leading or trailing "/" ("" is the share itself). Failures by kind:
// InvalidName for a malformed value (400), Permission for a path of this
// server outside the root (403), Other for another server (502). host is
// the request's Host header.
Result<std::string> ParseDestination(std::string_view value, std::string_view host);

// The share-relative name of a request path below the root, trailing "/" dropped.
std::string NameBelowRoot(std::string_view decodedPath);

}  // namespace pelmor::dav
