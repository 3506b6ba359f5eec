#include "http/content_disposition.h"

#include <cstdint>

namespace pelmor::http {
namespace {

bool IsPrintable(unsigned char c) { return c >= 0x20 && c < 0x7F; }

// Length of the valid UTF-8 sequence at the start of s, or 0.
size_t Utf8SeqLen(std::string_view s) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  auto cont = [&](size_t i) { return i < s.size() && (byte(i) & 0xC0) == 0x80; };
  unsigned char c = byte(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && byte(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && byte(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && byte(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && byte(1) >= 0x90) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

// RFC 5987 attr-char: sent as is in an extended value.
bool IsAttrChar(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '&': case '+': case '-': case '.':
    case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

void AppendPercent(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0x0F]);
}

// "<kind>; filename=..." in the forms described in the header.
std::string Disposition(std::string_view kind, std::string_view filename) {
  const std::string head = std::string(kind) + "; filename=\"";
  bool plain = true;
  for (unsigned char c : filename)
    if (!IsPrintable(c) || c == '"' || c == '\\') plain = false;
  if (plain) return head + std::string(filename) + "\"";

  std::string fallback, encoded;
  for (size_t i = 0; i < filename.size();) {
    unsigned char c = filename[i];
    size_t len = Utf8SeqLen(filename.substr(i));
    if (len == 0) {
      // A stray byte: "_" in the quoted form, U+FFFD in the UTF-8 form.
      fallback.push_back('_');
      encoded += "%EF%BF%BD";
      ++i;
      continue;
    }
    if (len == 1 && IsPrintable(c)) {
      if (c == '"' || c == '\\') fallback.push_back('\\');
      fallback.push_back(static_cast<char>(c));
    } else {
      fallback.push_back('_');  // one per character, not per byte
    }
    for (size_t k = 0; k < len; ++k) {
      unsigned char b = filename[i + k];
      if (IsAttrChar(b))
        encoded.push_back(static_cast<char>(b));
      else
        AppendPercent(encoded, b);
    }
    i += len;
  }
  return head + fallback + "\"; filename*=UTF-8''" + encoded;
}

}  // namespace

std::string AttachmentDisposition(std::string_view filename) { return Disposition("attachment", filename); }

std::string InlineDisposition(std::string_view filename) { return Disposition("inline", filename); }

}  // namespace pelmor::http
