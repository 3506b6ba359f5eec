#pragma once
// Compression of JSON answers on the wire: a large listing shrinks to a
// tenth of its size in gzip, which a browser on a slow link feels. Files,
// ranges and answers that already name a coding go out as they are.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "net/headers.h"

namespace pelmor::http {

// Bodies below this size gain less than the coding's own overhead.
inline constexpr size_t kMinCompressedBody = 1024;

// Whether the answer (its status, its header fields as the handler set
// them and its whole body's size) is one whose coding follows the
// client's Accept-Encoding: a JSON body of at least kMinCompressedBody
// bytes that is neither a part of something nor coded already.
bool CodingFollowsRequest(int status, const Headers& answer, size_t bodySize);

// The body in gzip (RFC 1952); nullopt when the coder failed. Large bodies
// trade a little size for speed.
std::optional<std::string> GzipBody(std::string_view body);

}  // namespace pelmor::http
