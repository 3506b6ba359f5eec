/*
 * Parses a Range header value into inclusive byte ranges against a file size, using its own strict
 * signed-integer parser. The value must start with "bytes=", then each comma-separated piece is
 * trimmed of ASCII and Unicode white space, skipped when empty, and read as a suffix "-n", an open
 * "n-" or a closed "a-b". Malformed numbers or pieces fail; some unsatisfiable pieces instead end
 * the whole parse with an empty list.
 */
#include "http/byte_range.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>

namespace pelmor::http {
namespace {

// Length of a white-space code point at the start of s (ASCII blanks and the
// Unicode White_Space characters in UTF-8), or 0.
size_t SpaceAt(std::string_view s) {
  if (s.empty()) return 0;
  unsigned char c = s[0];
  // Space, and tab through carriage return.
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto is = [&](std::string_view seq) { return s.starts_with(seq); };
  if (is("\xC2\x85") || is("\xC2\xA0")) return 2;
  if (is("\xE1\x9A\x80") || is("\xE2\x80\xA8") || is("\xE2\x80\xA9") || is("\xE2\x80\xAF") ||
      is("\xE2\x81\x9F") || is("\xE3\x80\x80"))
    return 3;
  if (s.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(s[1]) == 0x80) {
    unsigned char t = s[2];
    if (t >= 0x80 && t <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

// Length of a white-space code point ending s, or 0.
size_t SpaceBefore(std::string_view s) {
  // Tries the last one, two and three bytes, counting only a sequence that spans exactly those
  // bytes.
  for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (SpaceAt(s.substr(s.size() - n)) == n) return n;
  return 0;
}

std::string_view TrimSpace(std::string_view s) {
  while (size_t n = SpaceAt(s)) s.remove_prefix(n);
  while (size_t n = SpaceBefore(s)) s.remove_suffix(n);
  return s;
}

}  // namespace

// Reads the magnitude as unsigned, so the negative limit, one larger than INT64_MAX, still fits
// before the sign is applied.
Result<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  auto syntax = [&] { return Fail("parse integer \"" + std::string(s) + "\": invalid syntax"); };
  if (digits.empty()) return syntax();
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars stopped early or found no digit, so any non-digit byte means a syntax error.
  if (ec == std::errc::invalid_argument || end != digits.data() + digits.size()) {
    // from_chars stops at the first non-digit; any stray byte is a syntax error.
    for (char c : digits)
      if (c < '0' || c > '9') return syntax();
  }
  constexpr uint64_t kMax = static_cast<uint64_t>(INT64_MAX);
  // "-9223372036854775808" passes thanks to the extra one for negatives, while
  // "9223372036854775808" is out of range.
  if (ec == std::errc::result_out_of_range || magnitude > kMax + (negative ? 1 : 0))
    return Fail("parse integer \"" + std::string(s) + "\": value out of range");
  // Negating the magnitude of INT64_MIN as int64_t would overflow, so that value is returned
  // directly.
  if (negative) return magnitude == kMax + 1 ? INT64_MIN : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

Result<std::vector<rangeSpec>> parseRange(std::string_view header, int64_t size) {
  constexpr std::string_view kPrefix = "bytes=";
  // The prefix is matched case-sensitively.
  if (header.size() < kPrefix.size() || !header.starts_with(kPrefix)) return Fail("invalid range header");

  std::vector<rangeSpec> ranges;
  std::string_view rest = header.substr(kPrefix.size());
  while (true) {
    size_t comma = rest.find(',');
    // With no comma, substr takes the rest, so the last piece is read before the loop ends.
    std::string_view piece = TrimSpace(rest.substr(0, comma));
    if (!piece.empty()) {
      if (piece.front() == '-') {
        // Suffix: the last n bytes.
        auto n = ParseInt64(piece.substr(1));
        if (!n) return Fail(n.error());
        // With size 1000, "-200" gives 800-999; "-0" or "-1001" gives an empty list.
        if (*n < 1 || *n > size) return std::vector<rangeSpec>{};
        ranges.push_back({size - *n, size - 1});
      } else if (piece.back() == '-') {
        // Open: from start to the end of the file.
        auto start = ParseInt64(piece.substr(0, piece.size() - 1));
        if (!start) return Fail(start.error());
        if (*start >= size) return std::vector<rangeSpec>{};
        // With size 1000, "500-" gives 500-999, and "1000-" an empty list.
        ranges.push_back({*start, size - 1});
      } else {
        size_t dash = piece.find('-');
        // Exactly one dash: "1-2-3" is rejected.
        if (dash == std::string_view::npos || piece.find('-', dash + 1) != std::string_view::npos)
          return Fail("invalid range format");
        auto start = ParseInt64(piece.substr(0, dash));
        if (!start) return Fail(start.error());
        auto end = ParseInt64(piece.substr(dash + 1));
        if (!end) return Fail(end.error());
        // Unlike the open form, a start at or past the end is an error here.
        if (*end < *start || *start >= size) return Fail("invalid range values");
        // The end is clamped: "0-4999" on 1000 bytes gives 0-999.
        ranges.push_back({*start, std::min(*end, size - 1)});
      }
    }
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ranges;
}

}  // namespace pelmor::http
