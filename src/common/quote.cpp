#include "common/quote.h"

#include <cstdint>
#include <cstdio>

namespace pelmor {
namespace {

// Decodes one UTF-8 sequence; 0 length when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3, 11110xxx is 4; a
  // stray continuation byte or 0xF8 and above gives 0.
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  // Overlong forms, values past U+10FFFF and surrogates are refused, so C0 80 gives 0 here and
  // comes out byte by byte as \xc0\x80.
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace


std::string QuoteWithEscapes(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    // Runs of printable ASCII, most of any path, go in whole.
    size_t plain = i;
    while (plain < s.size() && s[plain] >= 0x20 && s[plain] < 0x7f && s[plain] != '"' && s[plain] != '\\') ++plain;
    if (plain > i) {
      out.append(s.substr(i, plain - i));
      i = plain;
      continue;
    }
    uint32_t cp = 0;
    // Reached only at a byte that ends a plain run: a quote, a backslash, a control, DEL or the
    // start of a non-ASCII sequence.
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          // Other C0 controls and DEL have no short escape, so 0x01 comes out as \x01.
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[(c >> 4) & 15]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(c);
          }
      }
    } else if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      // Control and format characters are written as escapes.
      char b[12];
      snprintf(b, sizeof b, "\\u%04x", cp);
      out += b;
    } else {
      // Any other valid character, é (C3 A9) for one, is kept as its own bytes.
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

}  // namespace pelmor
