/*
 * Encodes nlohmann json values, plain or ordered, into compact JSON text by walking the value
 * recursively and writing every string and object key through AppendJsonString. Objects come out
 * in their container's iteration order, so ordered_json keeps insertion order while json gives its
 * map's key order. Strings are always emitted as valid UTF-8: each invalid byte becomes U+FFFD,
 * and '<', '>', '&', U+2028 and U+2029 are escaped so the text can sit inside HTML or a JavaScript
 * literal. Floats use the library's own dump, and integers use std::to_string.
 */
#include "http/json_writer.h"

namespace pelmor::http {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendEscapedControl(std::string& out, unsigned c) {
  out.append("\\u00");
  out.push_back(kHex[(c >> 4) & 0xF]);
  out.push_back(kHex[c & 0xF]);
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  // n counts the bytes left including s[i], so the length checks below keep every
  // continuation-byte read inside s.
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
  // Lead bytes 0xC0 and 0xC1 could only encode overlong two-byte forms, so the two-byte range
  // starts at 0xC2.
  if (c >= 0xC2 && c <= 0xDF) return (n >= 2 && (b(i + 1) & 0xC0) == 0x80) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (n < 3) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
    if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
    if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (n < 4) return 0;
    unsigned char c1 = b(i + 1);
    if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
    if (c == 0xF0 && c1 < 0x90) return 0;  // overlong
    if (c == 0xF4 && c1 >= 0x90) return 0; // beyond U+10FFFF
    return 4;
  }
  // Stray continuation bytes (0x80 to 0xBF) and lead bytes 0xF5 to 0xFF land here and count as
  // invalid.
  return 0;
}

// One template serves both json and ordered_json, since both expose the same value_t and iteration
// interface.
template <class Json>
void Encode(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out.append("null"); break;
    case nlohmann::json::value_t::boolean: out.append(v.template get<bool>() ? "true" : "false"); break;
    case nlohmann::json::value_t::number_integer: out.append(std::to_string(v.template get<int64_t>())); break;
    case nlohmann::json::value_t::number_unsigned: out.append(std::to_string(v.template get<uint64_t>())); break;
    case nlohmann::json::value_t::number_float: out.append(v.dump()); break;
    case nlohmann::json::value_t::string: AppendJsonString(out, v.template get_ref<const std::string&>()); break;
    case nlohmann::json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        Encode(out, e);
      }
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendJsonString(out, it.key());
        out.push_back(':');
        Encode(out, it.value());
      }
      out.push_back('}');
      break;
    }
    // Value types with no JSON text of their own, such as binary or discarded, are written as
    // null.
    default: out.append("null"); break;
  }
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // An invalid sequence replaces only its first byte and scanning resumes at the next byte; e.g.
    // a truncated "E2 82" at the end of s gives two U+FFFD, because 0x82 alone is not a valid lead
    // byte either.
    if (c >= 0x80) {
      size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        out.append("\xEF\xBF\xBD");  // U+FFFD
        ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out.append("\\\""); break;
      case '\\': out.append("\\\\"); break;
      case '\n': out.append("\\n"); break;
      case '\r': out.append("\\r"); break;
      case '\t': out.append("\\t"); break;
      // '<', '>' and '&' never appear literally, so the encoded text cannot open or close a tag
      // when it is embedded in HTML.
      case '<': out.append("\\u003c"); break;
      case '>': out.append("\\u003e"); break;
      case '&': out.append("\\u0026"); break;
      default:
        if (c < 0x20) AppendEscapedControl(out, c);
        else out.push_back(static_cast<char>(c));
    }
    ++i;
  }
  out.push_back('"');
}

std::string EncodeJson(const nlohmann::json& value) {
  std::string out;
  Encode(out, value);
  return out;
}

std::string EncodeJson(const nlohmann::ordered_json& value) {
  std::string out;
  Encode(out, value);
  return out;
}

}  // namespace pelmor::http
