// Range header values against file sizes: parseRange never crashes and
// every range it accepts lies inside the file.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "http/byte_range.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  // The first eight bytes choose the file size (non-negative, as stat gives).
  uint64_t raw;
  std::memcpy(&raw, data, 8);
  int64_t fileSize = static_cast<int64_t>(raw & INT64_MAX);
  if (data[0] & 1) fileSize %= 4096;  // small sizes half of the time
  std::string_view header(reinterpret_cast<const char*>(data) + 8, size - 8);

  auto ranges = pelmor::http::parseRange(header, fileSize);
  if (!ranges) return 0;
  for (const auto& r : *ranges) {
    if (r.start < 0 || r.start > r.end || r.end > fileSize - 1) std::abort();
  }
  return 0;
}
