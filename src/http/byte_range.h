#pragma once
// The Range request header ("bytes=0-499", "bytes=500-", "bytes=-200").

#include <cstdint>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelmor::http {

// One byte range of a file; end is inclusive.
struct rangeSpec {
  int64_t start;
  int64_t end;
  bool operator==(const rangeSpec&) const = default;
};

// The ranges of a Range header value for a file of size bytes, in header
// order. Some headers that cannot be satisfied give no ranges and no error
// (a suffix of 0 or of more than size bytes, an open range starting at or
// past the end); callers answer both alike.
Result<std::vector<rangeSpec>> parseRange(std::string_view header, int64_t size);

// A signed decimal 64-bit number with an optional "+" or "-"; anything else,
// or overflow, is an error naming the text.
Result<int64_t> ParseInt64(std::string_view s);

}  // namespace pelmor::http
