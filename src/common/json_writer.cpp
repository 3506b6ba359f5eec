#include "common/json_writer.h"

#include <array>
#include <charconv>

namespace pelmor {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// Bytes that go out as they are inside a string: printable ASCII other than
// the quote, the backslash and the three HTML-sensitive characters. Every
// other byte (controls, escapes, the start of a multi-byte sequence) ends
// the current run of plain bytes.
constexpr std::array<bool, 256> kPlain = [] {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; ++c) t[c] = true;
  for (unsigned char c : {'"', '\\', '<', '>', '&'}) t[c] = false;
  return t;
}();

// The escape of one ASCII byte that is not plain.
std::string_view AsciiEscape(unsigned char c, char (&buf)[6]) {
  switch (c) {
    case '"': return "\\\"";
    case '\\': return "\\\\";
    case '\n': return "\\n";
    case '\r': return "\\r";
    case '\t': return "\\t";
    case '<': return "\\u003c";
    case '>': return "\\u003e";
    case '&': return "\\u0026";
    default:
      buf[0] = '\\';
      buf[1] = 'u';
      buf[2] = '0';
      buf[3] = '0';
      buf[4] = kHex[(c >> 4) & 0xF];
      buf[5] = kHex[c & 0xF];
      return {buf, 6};
  }
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t Utf8SequenceLength(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n = s.size() - i;
  if (c < 0x80) return 1;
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
  return 0;
}

template <class Json>
void Encode(std::string& out, const Json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: out.append("null"); break;
    case nlohmann::json::value_t::boolean: out.append(v.template get<bool>() ? "true" : "false"); break;
    case nlohmann::json::value_t::number_integer: AppendJsonInt(out, v.template get<int64_t>()); break;
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.template get<uint64_t>());
      out.append(buf, r.ptr);
      break;
    }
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
    default: out.append("null"); break;
  }
}

}  // namespace

// Plain bytes and valid multi-byte sequences are copied in runs; only an
// escape or a replacement breaks a run.
void AppendJsonString(std::string& out, std::string_view s) {
  out.push_back('"');
  const size_t size = s.size();
  size_t run = 0;  // start of the bytes not yet copied
  size_t i = 0;
  auto flush = [&](size_t to) {
    if (to > run) out.append(s.data() + run, to - run);
  };
  while (i < size) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (kPlain[c]) {
      ++i;
      continue;
    }
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        flush(i);
        out.append("\xEF\xBF\xBD");  // U+FFFD
        run = ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        flush(i);
        out.append(static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        run = i;
        continue;
      }
      i += n;
      continue;
    }
    flush(i);
    char buf[6];
    out.append(AsciiEscape(c, buf));
    run = ++i;
  }
  flush(size);
  out.push_back('"');
}

void AppendJsonInt(std::string& out, int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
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

}  // namespace pelmor
