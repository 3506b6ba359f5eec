/*
 * Parses header values of the Content-Type and Content-Disposition kind into a lower-cased type
 * and a map of lower-cased parameter names. ParseMediaType checks the text before the first ';' as
 * a token or a token/token pair. It then reads ';'-separated name=value pairs, where each value is
 * a token or a quoted string. Names containing '*' are set aside by the part before the star and
 * merged at the end by the RFC 2231 rules. A "name*" extended value wins outright; otherwise the
 * segments "name*0", "name*1" and so on are joined. Either result overwrites a plain parameter of
 * the same name.
 */
#include "http/media_type.h"

#include <optional>
#include <vector>

namespace pelmor::http {
namespace {

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

bool IsTSpecial(char c) {
  switch (c) {
    case '(': case ')': case '<': case '>': case '@': case ',': case ';': case ':':
    case '\\': case '"': case '/': case '[': case ']': case '?': case '=':
      return true;
    default:
      return false;
  }
}

// A token character is printable ASCII other than space and the specials above; bytes of 0x7F and
// up are excluded.
bool IsTokenChar(char c) {
  auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7F && !IsTSpecial(c);
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  return s;
}

std::string_view Trim(std::string_view s) {
  s = TrimLeft(s);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// Splits a leading token off s.
std::string_view ConsumeToken(std::string_view& s) {
  size_t n = 0;
  while (n < s.size() && IsTokenChar(s[n])) ++n;
  std::string_view tok = s.substr(0, n);
  s.remove_prefix(n);
  return tok;
}

// A token or a quoted string. In a quoted string a backslash escapes only a
// special character; before anything else it is kept, since some clients
// send whole Windows paths ("C:\dir\a.txt") without escaping them. nullopt
// for an unterminated string or a line break inside it.
std::optional<std::string> ConsumeValue(std::string_view& s) {
  if (s.empty()) return std::nullopt;
  if (s.front() != '"') {
    std::string_view tok = ConsumeToken(s);
    if (tok.empty()) return std::nullopt;
    return std::string(tok);
  }
  std::string out;
  for (size_t i = 1; i < s.size(); ++i) {
    char c = s[i];
    if (c == '"') {
      s.remove_prefix(i + 1);
      return out;
    }
    // Only a backslash before a special character is an escape; e.g. "a\"b" yields a"b, while
    // "C:\dir" keeps its backslash.
    if (c == '\\' && i + 1 < s.size() && IsTSpecial(s[i + 1])) {
      out.push_back(s[++i]);
      continue;
    }
    // A raw CR or LF inside quotes rejects the whole value, and so does reaching the end with no
    // closing quote.
    if (c == '\r' || c == '\n') return std::nullopt;
    out.push_back(c);
  }
  return std::nullopt;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
// Valid only after IsHex; (c | 0x20) folds 'A'..'F' onto 'a'..'f'.
int HexVal(char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

std::optional<std::string> PercentUnescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    // Each '%' needs two hex digits after it, and "%4" at the end or "%zz" makes the whole value
    // fail. The bytes produced are not checked as UTF-8.
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) return std::nullopt;
    out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
    i += 2;
  }
  return out;
}

// charset'language'percent-encoded-text
std::optional<std::string> Decode2231(std::string_view v) {
  // The value needs two apostrophes, and the language between them is ignored; e.g.
  // "utf-8'en'a%20b" gives "a b".
  size_t q1 = v.find('\'');
  if (q1 == std::string_view::npos) return std::nullopt;
  size_t q2 = v.find('\'', q1 + 1);
  if (q2 == std::string_view::npos) return std::nullopt;
  std::string charset = Lower(v.substr(0, q1));
  // An extended value in any other charset yields nullopt, so the caller drops it.
  if (charset != "utf-8" && charset != "us-ascii") return std::nullopt;
  return PercentUnescape(v.substr(q2 + 1));
}

// A bare token such as "form-data" passes, but "text/", "text /html" (the space stops the token)
// or "text/html x" fails.
Status CheckType(std::string_view s) {
  std::string_view type = ConsumeToken(s);
  if (type.empty()) return Fail("mime: no media type");
  if (s.empty()) return {};
  if (s.front() != '/') return Fail("mime: expected slash after first token");
  s.remove_prefix(1);
  if (ConsumeToken(s).empty()) return Fail("mime: expected token after slash");
  if (!s.empty()) return Fail("mime: unexpected content after media subtype");
  return {};
}

using ParamMap = std::map<std::string, std::string, std::less<>>;

}  // namespace

Result<MediaType> ParseMediaType(std::string_view value) {
  // With no ';', semi is npos and base is the whole value.
  size_t semi = value.find(';');
  std::string_view base = value.substr(0, semi);
  MediaType mt;
  mt.type = Lower(Trim(base));
  if (auto ok = CheckType(mt.type); !ok) return Fail(ok.error());

  // Parameters whose names hold a "*", grouped by the name before it.
  std::map<std::string, ParamMap, std::less<>> starred;
  // rest begins at the first ';', or is empty when there are no parameters.
  std::string_view rest = value.substr(base.size());
  while (true) {
    rest = TrimLeft(rest);
    if (rest.empty()) break;
    auto invalid = [] { return Fail("mime: invalid media parameter"); };
    if (rest.front() != ';') return invalid();
    std::string_view p = TrimLeft(rest.substr(1));
    std::string key = Lower(ConsumeToken(p));
    if (key.empty()) {
      // Only a lone final ';' ends the list cleanly; "x; ;a=1" is still invalid.
      if (Trim(rest) == ";") break;  // a trailing semicolon is harmless
      return invalid();
    }
    p = TrimLeft(p);
    if (p.empty() || p.front() != '=') return invalid();
    p = TrimLeft(p.substr(1));
    auto v = ConsumeValue(p);
    if (!v) return invalid();
    // After a value, only spaces and then ';' or the end may follow, so "a; b=1 c" fails on the
    // next pass.
    rest = p;

    ParamMap* target = &mt.params;
    // "filename*" is filed under starred["filename"] with its full key, and "title*1*" under
    // "title".
    if (size_t star = key.find('*'); star != std::string::npos) target = &starred[key.substr(0, star)];
    auto [it, inserted] = target->try_emplace(key, *v);
    // Names are already lower-cased, so "Name=a; name=a" is accepted as one parameter, but
    // "name=a; name=b" fails.
    if (!inserted && it->second != *v) return Fail("mime: duplicate parameter name");
  }

  for (const auto& [name, pieces] : starred) {
    // A "name*" value takes precedence over any segments; if it fails to decode, nothing replaces
    // the plain value.
    if (auto single = pieces.find(name + "*"); single != pieces.end()) {
      if (auto dec = Decode2231(single->second)) mt.params[name] = *dec;
      continue;
    }
    std::string joined;
    bool valid = false;
    // Indices are walked from 0 and stop at the first missing one, so with title*0 and title*2
    // only title*0 is used.
    for (int n = 0;; ++n) {
      std::string simple = name + "*" + std::to_string(n);
      if (auto it = pieces.find(simple); it != pieces.end()) {
        valid = true;
        joined += it->second;
        continue;
      }
      auto it = pieces.find(simple + "*");
      if (it == pieces.end()) break;
      valid = true;
      // Only segment 0 carries the charset'language' prefix, and later extended segments are just
      // percent-decoded. A segment that fails to decode is skipped, but the name is still set.
      if (n == 0) {
        if (auto dec = Decode2231(it->second)) joined += *dec;
      } else if (auto dec = PercentUnescape(it->second)) {
        joined += *dec;
      }
    }
    if (valid) mt.params[name] = joined;
  }
  return mt;
}

}  // namespace pelmor::http
