#pragma once
// Content-type detection from a body's first bytes, by the WHATWG MIME
// Sniffing rules as common HTTP servers apply them.

#include <cstddef>
#include <string>
#include <string_view>

namespace pelmor::http {

// How many leading bytes DetectContentType looks at.
inline constexpr size_t kSniffLen = 512;

// The content type of data judged by its first kSniffLen bytes (more are
// ignored). Never empty: unknown binary data is "application/octet-stream".
std::string DetectContentType(std::string_view data);

}  // namespace pelmor::http
