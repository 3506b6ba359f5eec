#include "config/yaml_writer.h"

#include <algorithm>
#include <regex>
#include <stdexcept>
#include <vector>

#include <sodium.h>

#include "config/config.h"

namespace pelmor::config {
namespace {

// Options come from the user's file, where an alias can point back into its
// own collection; a depth limit turns such a loop into an error.
constexpr int kMaxDepth = 256;
// Longer keys must use the explicit "? key" form.
constexpr size_t kMaxImplicitKey = 1024;

constexpr std::string_view kStandardTagPrefix = "tag:yaml.org,2002:";

// Decodes the UTF-8 sequence at s[i] into cp and moves i past it; false
// (and i unchanged) when the bytes there are not valid UTF-8.
bool NextCodepoint(std::string_view s, size_t& i, char32_t& cp) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  size_t len;
  char32_t min;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (d & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  i += len;
  return true;
}

// Characters that only a double-quoted scalar can carry (as escapes). NEL and
// the Unicode line and paragraph separators are line breaks to some readers.
bool IsControl(char32_t cp) {
  return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF;
}

struct TextScan {
  bool validUtf8 = true;
  bool lineBreak = false;  // holds '\n'
  bool control = false;    // holds a control character other than '\n'
};

TextScan Scan(std::string_view s) {
  TextScan r;
  for (size_t i = 0; i < s.size();) {
    char32_t cp;
    if (!NextCodepoint(s, i, cp)) {
      r.validUtf8 = false;
      return r;
    }
    if (cp == '\n') {
      r.lineBreak = true;
    } else if (IsControl(cp)) {
      r.control = true;
    }
  }
  return r;
}

// Whether plain style cannot carry s even though s reads back as a string.
bool PlainCannotCarry(std::string_view s) {
  if (s.empty() || s.front() == ' ' || s.back() == ' ') return true;
  if (std::string_view("#,[]{}&*!|>'\"%@`").find(s.front()) != std::string_view::npos) return true;
  if ((s.front() == '-' || s.front() == '?' || s.front() == ':') && (s.size() == 1 || s[1] == ' ')) return true;
  if (s.starts_with("---") || s.starts_with("...")) return true;
  return s.find(": ") != std::string_view::npos || s.back() == ':' || s.find(" #") != std::string_view::npos;
}

// A literal block keeps every character as it stands, but cannot start with
// a blank or an empty line (the indentation would be misread) and editors
// strip blanks at line ends.
bool LiteralCanCarry(std::string_view s, const TextScan& scan) {
  return scan.lineBreak && !scan.control && s.front() != ' ' && s.front() != '\n' &&
         s.find(" \n") == std::string_view::npos && s.back() != ' ';
}

std::string SingleQuoted(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    out += c;
    if (c == '\'') out += '\'';
  }
  out += '\'';
  return out;
}

std::string Base64(std::string_view s) {
  const size_t size = sodium_base64_ENCODED_LEN(s.size(), sodium_base64_VARIANT_ORIGINAL);
  std::string out(size, '\0');
  sodium_bin2base64(out.data(), size, reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(size - 1);  // the terminating NUL
  return out;
}

std::string TagText(const std::string& tag) {
  // A bare "!" at the end of a file reads as the standard prefix alone; "!!"
  // with nothing after it does not read back, the verbatim form does.
  if (tag.starts_with(kStandardTagPrefix) && tag.size() > kStandardTagPrefix.size())
    return "!!" + tag.substr(kStandardTagPrefix.size());
  if (tag.starts_with("!")) return tag;
  return "!<" + tag + ">";
}

// A tag that the file spelled out (not "?" for plain, "!" for quoted).
bool HasExplicitTag(const YAML::Node& n) {
  const std::string& tag = n.Tag();
  return !tag.empty() && tag != "?" && tag != "!";
}

bool IsEmptyCollection(const YAML::Node& n) { return n.begin() == n.end(); }

// SharedYamlNode, not YAML::Node: sorting assigns entries, and a plain
// node assignment would write into the options themselves.
struct Entry {
  std::string sortKey;
  bool scalarKey;
  SharedYamlNode key;
  SharedYamlNode value;
};

// What a key sorts by: its text, except that a !!binary key sorts by the
// bytes it stands for. Bytes that are not UTF-8 are written as !!binary, so
// without this a key would move when the written file is saved again.
std::string SortKey(const YAML::Node& k) {
  if (k.IsNull()) return "null";
  if (!k.IsScalar()) return "";
  const std::string& text = k.Scalar();
  if (k.Tag() != std::string(kStandardTagPrefix) + "binary") return text;
  // libsodium 1.0.18 takes bytes from 0x80 up for digits: check first.
  if (text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \t\r\n") !=
      std::string::npos)
    return text;
  std::string bytes(text.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                        " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    return text;
  bytes.resize(len);
  return bytes;
}

// Scalar keys in byte order, then the rare collection keys in file order.
std::vector<Entry> SortedEntries(const YAML::Node& map) {
  std::vector<Entry> entries;
  for (auto it = map.begin(); it != map.end(); ++it) {
    const YAML::Node k = it->first;  // a copy: it->first is a temporary
    const bool scalar = k.IsScalar() || k.IsNull();
    entries.push_back({SortKey(k), scalar, k, it->second});
  }
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.scalarKey != b.scalarKey) return a.scalarKey;
    return a.scalarKey && a.sortKey < b.sortKey;
  });
  return entries;
}

}  // namespace

bool IsUtf8(std::string_view s) { return Scan(s).validUtf8; }

bool ResolvesAsNonString(std::string_view s) {
  // Function-local statics: built once, thread-safe, and only read afterwards.
  static const std::regex words(
      "~|null|Null|NULL|y|Y|yes|Yes|YES|n|N|no|No|NO|true|True|TRUE|false|False|FALSE|on|On|ON|off|Off|OFF|<<|=");
  static const std::regex integer("[-+]?(0b[01_]+|0o?[0-7_]+|0x[0-9a-fA-F_]+|[0-9][0-9_]*)");
  static const std::regex real(
      "[-+]?(\\.[0-9_]+|[0-9][0-9_]*(\\.[0-9_]*)?)([eE][-+]?[0-9]+)?|[-+]?\\.(inf|Inf|INF)|\\.(nan|NaN|NAN)");
  static const std::regex sexagesimal("[-+]?[0-9][0-9_]*(:[0-5]?[0-9])+(\\.[0-9_]*)?");
  static const std::regex timestamp(
      "[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}"
      "(([Tt]|[ \\t]+)[0-9]{1,2}:[0-9]{2}:[0-9]{2}(\\.[0-9]*)?([ \\t]*(Z|[-+][0-9]{1,2}(:[0-9]{2})?))?)?");
  if (s.empty()) return true;
  // Every non-string form starts with one of these; most strings end here.
  if (std::string_view("~nNyYtTfFoO<=+-.0123456789").find(s.front()) == std::string_view::npos) return false;
  const auto b = s.begin(), e = s.end();
  return std::regex_match(b, e, words) || std::regex_match(b, e, integer) || std::regex_match(b, e, real) ||
         std::regex_match(b, e, sexagesimal) || std::regex_match(b, e, timestamp);
}

ScalarStyle ChooseScalarStyle(std::string_view s, bool isKey, bool keepString) {
  const TextScan scan = Scan(s);
  if (!scan.validUtf8) return ScalarStyle::Binary;
  if (scan.lineBreak) return !isKey && LiteralCanCarry(s, scan) ? ScalarStyle::Literal : ScalarStyle::DoubleQuoted;
  if (scan.control || s.empty()) return ScalarStyle::DoubleQuoted;
  if (keepString && ResolvesAsNonString(s)) return ScalarStyle::DoubleQuoted;
  if (PlainCannotCarry(s)) return ScalarStyle::SingleQuoted;
  return ScalarStyle::Plain;
}

std::string DoubleQuoted(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    const size_t start = i;
    char32_t cp;
    if (!NextCodepoint(s, i, cp)) {  // only reached for tagged scalars; keep the byte's value
      cp = static_cast<unsigned char>(s[i++]);
    } else if (!IsControl(cp) && cp != '"' && cp != '\\') {
      out.append(s.substr(start, i - start));
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 0: out += "\\0"; break;
      case 0x07: out += "\\a"; break;
      case 0x08: out += "\\b"; break;
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case 0x0B: out += "\\v"; break;
      case 0x0C: out += "\\f"; break;
      case '\r': out += "\\r"; break;
      case 0x1B: out += "\\e"; break;
      case 0x2028: out += "\\L"; break;
      case 0x2029: out += "\\P"; break;
      case 0xFEFF: out += "\\uFEFF"; break;
      default:
        out += "\\x";
        out += hex[(cp >> 4) & 0xF];
        out += hex[cp & 0xF];
    }
  }
  out += '"';
  return out;
}

void YamlWriter::BeginLine(int indent) {
  if (continueLine_) {
    out_ += ' ';
    continueLine_ = false;
  } else {
    out_.append(static_cast<size_t>(indent), ' ');
  }
}

void YamlWriter::PutKeyText(std::string_view key) { out_.append(key); }

void YamlWriter::PutString(std::string_view s, int blockIndent, bool keepString) {
  switch (ChooseScalarStyle(s, false, keepString)) {
    case ScalarStyle::Plain:
      out_ += ' ';
      out_.append(s);
      break;
    case ScalarStyle::SingleQuoted:
      out_ += ' ' + SingleQuoted(s);
      break;
    case ScalarStyle::DoubleQuoted:
      out_ += ' ' + DoubleQuoted(s);
      break;
    case ScalarStyle::Binary:
      out_ += keepString ? " !!binary " + Base64(s) : ' ' + DoubleQuoted(s);
      break;
    case ScalarStyle::Literal: {
      size_t trailing = 0;
      while (trailing < s.size() && s[s.size() - 1 - trailing] == '\n') ++trailing;
      out_ += trailing == 0 ? " |-" : (trailing == 1 ? " |" : " |+");
      // Each line ends with its own break; an empty piece after the last
      // break is the end of the text, not a line.
      std::string_view rest = s;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        const std::string_view line = rest.substr(0, nl);
        out_ += '\n';
        if (!line.empty()) out_.append(static_cast<size_t>(blockIndent), ' ').append(line);
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
      }
      break;
    }
  }
  out_ += '\n';
}

void YamlWriter::PutScalarNode(const YAML::Node& n, int blockIndent) {
  const std::string& text = n.Scalar();
  if (HasExplicitTag(n)) {
    // The tag decides the type; the text only has to survive.
    out_ += ' ' + TagText(n.Tag());
    PutString(text, blockIndent, false);
  } else {
    // A plain number, boolean or null keeps its meaning by staying plain;
    // everything else is a string and stays one.
    PutString(text, blockIndent, !(n.Tag() == "?" && ResolvesAsNonString(text)));
  }
}

void YamlWriter::PutAfterColon(const YAML::Node& v, int keyIndent, int depth) {
  if (depth > kMaxDepth) throw std::runtime_error("options nested too deeply");
  if (v.IsScalar()) return PutScalarNode(v, keyIndent + 4);
  if (!v.IsMap() && !v.IsSequence()) {
    out_ += " null\n";
    return;
  }
  if (HasExplicitTag(v)) out_ += ' ' + TagText(v.Tag());
  if (IsEmptyCollection(v)) {
    out_ += v.IsMap() ? " {}\n" : " []\n";
    return;
  }
  out_ += '\n';
  if (v.IsMap()) {
    PutEntries(v, keyIndent + 4, depth);
  } else {
    PutItems(v, keyIndent + 4, depth);
  }
}

void YamlWriter::PutAfterIndicator(const YAML::Node& v, int indicatorIndent, int depth) {
  if (depth > kMaxDepth) throw std::runtime_error("options nested too deeply");
  if (v.IsScalar()) return PutScalarNode(v, indicatorIndent + 4);
  if (!v.IsMap() && !v.IsSequence()) {
    out_ += " null\n";
    return;
  }
  const bool tagged = HasExplicitTag(v);
  if (tagged) out_ += ' ' + TagText(v.Tag());
  if (IsEmptyCollection(v)) {
    out_ += v.IsMap() ? " {}\n" : " []\n";
    return;
  }
  // Untagged collections start on the indicator's line ("- key: value").
  if (tagged) {
    out_ += '\n';
  } else {
    continueLine_ = true;
  }
  if (v.IsMap()) {
    PutEntries(v, indicatorIndent + 2, depth);
  } else {
    PutItems(v, indicatorIndent + 2, depth);
  }
}

void YamlWriter::PutEntries(const YAML::Node& map, int indent, int depth) {
  for (const Entry& e : SortedEntries(map)) {
    const YAML::Node& k = e.key;
    if (!e.scalarKey || (k.IsScalar() && k.Scalar().size() > kMaxImplicitKey)) {
      BeginLine(indent);
      out_ += '?';
      PutAfterIndicator(k, indent, depth + 1);
      BeginLine(indent);
      out_ += ':';
      PutAfterIndicator(e.value, indent, depth + 1);
      continue;
    }
    BeginLine(indent);
    if (k.IsNull()) {
      out_ += "null";
    } else {
      const std::string& text = k.Scalar();
      const bool tagged = HasExplicitTag(k);
      if (tagged) out_ += TagText(k.Tag()) + ' ';
      const bool keepString = !tagged && !(k.Tag() == "?" && ResolvesAsNonString(text));
      switch (ChooseScalarStyle(text, true, keepString)) {
        case ScalarStyle::Plain: out_ += text; break;
        case ScalarStyle::SingleQuoted: out_ += SingleQuoted(text); break;
        case ScalarStyle::Binary:
          if (keepString) {
            out_ += "!!binary " + Base64(text);
            break;
          }
          [[fallthrough]];
        default: out_ += DoubleQuoted(text);
      }
    }
    out_ += ':';
    PutAfterColon(e.value, indent, depth + 1);
  }
}

void YamlWriter::PutItems(const YAML::Node& seq, int indent, int depth) {
  for (auto it = seq.begin(); it != seq.end(); ++it) {
    BeginLine(indent);
    out_ += '-';
    PutAfterIndicator(*it, indent, depth + 1);
  }
}

void YamlWriter::Open(int indent, std::string_view key) {
  BeginLine(indent);
  PutKeyText(key);
  out_ += ":\n";
}

void YamlWriter::String(int indent, std::string_view key, std::string_view value) {
  BeginLine(indent);
  PutKeyText(key);
  out_ += ':';
  PutString(value, indent + 4, true);
}

void YamlWriter::Int(int indent, std::string_view key, int64_t value) {
  BeginLine(indent);
  PutKeyText(key);
  out_ += ": " + std::to_string(value) + '\n';
}

void YamlWriter::Bool(int indent, std::string_view key, bool value) {
  BeginLine(indent);
  PutKeyText(key);
  out_ += value ? ": true\n" : ": false\n";
}

void YamlWriter::Node(int indent, std::string_view key, const YAML::Node& value) {
  BeginLine(indent);
  PutKeyText(key);
  out_ += ':';
  PutAfterColon(value, indent, 0);
}

void YamlWriter::Item(int indent) {
  BeginLine(indent);
  out_ += '-';
  continueLine_ = true;
}

}  // namespace pelmor::config
