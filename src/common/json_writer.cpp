#include "common/json_writer.h"

#include <array>
#include <charconv>
#include <cstring>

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

// Copies the run of plain bytes that starts at s[i] to p and moves i past
// it: eight bytes at a time while they are all plain (most names are plain
// throughout), then byte by byte. Returns the end of the copy.
char* CopyPlainRun(char* p, std::string_view s, size_t& i) {
  constexpr uint64_t kOnes = 0x0101010101010101;
  constexpr uint64_t kHigh = 0x8080808080808080;
  // Exact for words without high bits: a byte below n makes the subtraction
  // borrow into its own top bit.
  auto anyBelow = [](uint64_t v, uint64_t n) { return (v - kOnes * n) & ~v & kHigh; };
  auto anyEqual = [&](uint64_t v, unsigned char b) { return anyBelow(v ^ (kOnes * b), 1); };
  for (; i + 8 <= s.size(); i += 8, p += 8) {
    uint64_t v;
    std::memcpy(&v, s.data() + i, 8);
    if ((v & kHigh) || anyBelow(v, 0x20) || anyEqual(v, '"') || anyEqual(v, '\\') || anyEqual(v, '<') ||
        anyEqual(v, '>') || anyEqual(v, '&'))
      break;
    std::memcpy(p, &v, 8);
  }
  for (; i < s.size() && kPlain[static_cast<unsigned char>(s[i])]; ++i) *p++ = s[i];
  return p;
}

char* Put(char* p, std::string_view s) {
  std::memcpy(p, s.data(), s.size());
  return p + s.size();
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
char* WriteJsonString(char* p, std::string_view s) {
  *p++ = '"';
  const size_t size = s.size();
  size_t i = 0;
  for (;;) {
    p = CopyPlainRun(p, s, i);
    if (i == size) break;
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = Utf8SequenceLength(s, i);
      if (n == 0) {
        p = Put(p, "\xEF\xBF\xBD");  // U+FFFD
        ++i;
        continue;
      }
      // U+2028 and U+2029 break JavaScript string literals.
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        p = Put(p, static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029");
        i += 3;
        continue;
      }
      std::memcpy(p, s.data() + i, n);
      p += n;
      i += n;
      continue;
    }
    char buf[6];
    p = Put(p, AsciiEscape(c, buf));
    ++i;
  }
  *p++ = '"';
  return p;
}

void AppendJsonString(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.resize_and_overwrite(at + JsonStringBound(s.size()),
                           [&](char* buf, size_t) { return static_cast<size_t>(WriteJsonString(buf + at, s) - buf); });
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
