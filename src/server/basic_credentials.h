#pragma once
// HTTP Basic credentials: "Basic " (scheme in any case) and standard Base64
// of "user:password", split at the first colon.

#include <optional>
#include <string>
#include <string_view>

namespace pelmor::server {

// The password part of an Authorization value; nullopt when the scheme is
// another, the Base64 is invalid or the decoded text has no colon.
std::optional<std::string> BasicPassword(std::string_view header);

}  // namespace pelmor::server
