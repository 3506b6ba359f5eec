// Load: the YAML file decoded over the defaults.

#include <cerrno>
#include <exception>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>

#include <sodium.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/config_text.h"
#include "config/file_io.h"
#include "config/password.h"
#include "config/yaml_writer.h"

namespace pelmor::config {
namespace {

constexpr std::string_view kIntTag = "tag:yaml.org,2002:int";
constexpr std::string_view kBoolTag = "tag:yaml.org,2002:bool";
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// Options are copied back verbatim; these bounds keep an alias loop or an
// alias bomb in the file from hanging the writer.
constexpr int kMaxOptionsDepth = 64;
constexpr size_t kMaxOptionsNodes = 100000;

std::string KindName(const YAML::Node& n) {
  switch (n.Type()) {
    case YAML::NodeType::Map: return "a mapping";
    case YAML::NodeType::Sequence: return "a list";
    case YAML::NodeType::Scalar: return "\"" + n.Scalar() + "\"";
    default: return "nothing";
  }
}

// "line L, column C: where: message" (or without the position when the
// node has none).
Error At(const YAML::Node& n, std::string_view where, std::string_view message) {
  std::string text;
  const YAML::Mark mark = n.Mark();
  if (!mark.is_null()) {
    text = "line " + std::to_string(mark.line + 1) + ", column " + std::to_string(mark.column + 1) + ": ";
  }
  text.append(where).append(": ").append(message);
  return Error(std::move(text));
}

// A YAML integer: optional sign, then decimal, 0x hex, 0o or leading-zero
// octal, or 0b binary; underscores may group digits.
std::optional<int64_t> ParseYamlInt(std::string_view s) {
  bool negative = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  unsigned base = 10;
  if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'o' || s[1] == 'O')) {
    base = 8, s.remove_prefix(2);
  } else if (s.size() > 2 && s[0] == '0' && (s[1] == 'b' || s[1] == 'B')) {
    base = 2, s.remove_prefix(2);
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8, s.remove_prefix(1);
  }
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  uint64_t value = 0;
  bool digits = false;
  for (char c : s) {
    if (c == '_' && digits) continue;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<unsigned>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<unsigned>(c - 'A' + 10);
    } else {
      return std::nullopt;
    }
    if (d >= base || value > (limit - d) / base) return std::nullopt;
    value = value * base + d;
    digits = true;
  }
  if (!digits) return std::nullopt;
  return negative ? static_cast<int64_t>(0 - value) : static_cast<int64_t>(value);
}

// YAML's true and false, plus the old words yes/no, y/n and on/off, each in
// lower case, upper case or with a capital first letter.
std::optional<bool> ParseYamlBool(std::string_view s) {
  static constexpr std::string_view yes[] = {"true", "True", "TRUE", "yes", "Yes", "YES",
                                             "y",    "Y",    "on",   "On",  "ON"};
  static constexpr std::string_view no[] = {"false", "False", "FALSE", "no", "No", "NO",
                                            "n",     "N",     "off",   "Off", "OFF"};
  for (auto w : yes) {
    if (s == w) return true;
  }
  for (auto w : no) {
    if (s == w) return false;
  }
  return std::nullopt;
}

// Plain scalars, or scalars tagged with the type itself; quoted text is a
// string even when it looks like a number.
bool TypedScalar(const YAML::Node& n, std::string_view typeTag) {
  return n.IsScalar() && (n.Tag() == "?" || n.Tag() == typeTag);
}

// A null value leaves every field as it was.
Status DecodeInt(const YAML::Node& n, std::string_view where, int64_t& out) {
  if (n.IsNull()) return {};
  std::optional<int64_t> v;
  if (TypedScalar(n, kIntTag)) v = ParseYamlInt(n.Scalar());
  if (!v) return Fail(At(n, where, "cannot read " + KindName(n) + " as an integer"));
  out = *v;
  return {};
}

Status DecodeBool(const YAML::Node& n, std::string_view where, bool& out) {
  if (n.IsNull()) return {};
  std::optional<bool> v;
  if (TypedScalar(n, kBoolTag)) v = ParseYamlBool(n.Scalar());
  if (!v) return Fail(At(n, where, "cannot read " + KindName(n) + " as a boolean"));
  out = *v;
  return {};
}

// Any scalar is taken as its text; !!binary (how the writer keeps bytes that
// are not UTF-8) is decoded.
Status DecodeString(const YAML::Node& n, std::string_view where, std::string& out) {
  if (n.IsNull()) return {};
  if (!n.IsScalar()) return Fail(At(n, where, "cannot read " + KindName(n) + " as a string"));
  if (n.Tag() != kBinaryTag) {
    out = n.Scalar();
    return {};
  }
  const std::string& b64 = n.Scalar();
  // libsodium 1.0.18 takes bytes from 0x80 up for Base64 digits.
  if (b64.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/= \t\r\n") !=
      std::string::npos)
    return Fail(At(n, where, "invalid !!binary data"));
  std::string bytes(b64.size(), '\0');
  size_t len = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), b64.data(), b64.size(),
                        " \t\r\n", &len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return Fail(At(n, where, "invalid !!binary data"));
  }
  bytes.resize(len);
  out = std::move(bytes);
  return {};
}

struct Field {
  std::string_view key;
  std::function<Status(const YAML::Node&, const std::string&)> decode;  // (value, where)
};

std::string Join(std::string_view where, std::string_view key) {
  return where.empty() ? std::string(key) : std::string(where) + "." + std::string(key);
}

// Decodes the known keys of a mapping in file order; unknown keys are
// ignored, a repeated key is an error, null leaves everything as it was.
Status DecodeFields(const YAML::Node& map, std::string_view where, std::initializer_list<Field> fields) {
  if (map.IsNull()) return {};
  if (!map.IsMap()) return Fail(At(map, where, "expected a mapping, found " + KindName(map)));
  std::set<std::string> seen;
  for (auto it = map.begin(); it != map.end(); ++it) {
    if (!it->first.IsScalar()) continue;
    const std::string& key = it->first.Scalar();
    if (!seen.insert(key).second) return Fail(At(it->first, Join(where, key), "key appears twice"));
    for (const Field& f : fields) {
      if (f.key == key) {
        if (auto s = f.decode(it->second, Join(where, key)); !s) return s;
        break;
      }
    }
  }
  return {};
}

Status CheckOptionsNode(const YAML::Node& n, const std::string& where, int depth, size_t& budget) {
  if (depth > kMaxOptionsDepth || budget == 0) return Fail(At(n, where, "nested too deeply or too large"));
  --budget;
  // Options are written back as they were read, tags included; text that is
  // not UTF-8 under a tag of its own has no form that reads back the same.
  const std::string& tag = n.Tag();
  if (n.IsScalar() && !tag.empty() && tag != "?" && tag != "!" && !IsUtf8(n.Scalar()))
    return Fail(At(n, where, "text under an explicit tag is not UTF-8"));
  if (n.IsSequence()) {
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (auto s = CheckOptionsNode(*it, where, depth + 1, budget); !s) return s;
    }
  } else if (n.IsMap()) {
    std::set<std::string> seen;
    for (auto it = n.begin(); it != n.end(); ++it) {
      if (it->first.IsScalar()) {
        // Keys compare by what they mean: "!!binary bmFtZQ==" is "name".
        std::string key;
        if (auto s = DecodeString(it->first, where, key); !s) return s;
        if (!seen.insert(std::move(key)).second)
          return Fail(At(it->first, where + "." + it->first.Scalar(), "key appears twice"));
      }
      if (auto s = CheckOptionsNode(it->first, where, depth + 1, budget); !s) return s;
      if (auto s = CheckOptionsNode(it->second, where, depth + 1, budget); !s) return s;
    }
  }
  return {};
}

Status DecodeOptions(const YAML::Node& n, const std::string& where, SharedYamlNode& out) {
  if (n.IsNull()) {
    out = SharedYamlNode();
    return {};
  }
  if (!n.IsMap()) return Fail(At(n, where, "expected a mapping, found " + KindName(n)));
  for (auto it = n.begin(); it != n.end(); ++it) {
    if (!it->first.IsScalar()) return Fail(At(it->first, where, "keys must be strings"));
  }
  size_t budget = kMaxOptionsNodes;
  if (auto s = CheckOptionsNode(n, where, 0, budget); !s) return s;
  // An empty mapping is the same as none.
  out = n.begin() == n.end() ? SharedYamlNode() : SharedYamlNode(n);
  return {};
}

Status DecodeBackend(const YAML::Node& n, const std::string& where, StorageBackendConfig& b) {
  return DecodeFields(
      n, where,
      {{"name", [&](auto& v, auto& w) { return DecodeString(v, w, b.Name); }},
       {"type", [&](auto& v, auto& w) { return DecodeString(v, w, b.Type); }},
       {"root_path", [&](auto& v, auto& w) { return DecodeString(v, w, b.RootPath); }},
       {"options", [&](auto& v, auto& w) { return DecodeOptions(v, w, b.Options); }}});
}

// A present list replaces the defaults entirely; each entry starts empty.
Status DecodeBackends(const YAML::Node& n, const std::string& where, std::vector<StorageBackendConfig>& out) {
  if (n.IsNull()) {
    out.clear();
    return {};
  }
  if (!n.IsSequence()) return Fail(At(n, where, "expected a list, found " + KindName(n)));
  std::vector<StorageBackendConfig> list;
  size_t i = 0;
  for (auto it = n.begin(); it != n.end(); ++it, ++i) {
    StorageBackendConfig b;
    if (auto s = DecodeBackend(*it, where + "[" + std::to_string(i) + "]", b); !s) return s;
    list.push_back(std::move(b));
  }
  out = std::move(list);
  return {};
}

Status Decode(const YAML::Node& doc, Config& c) {
  if (doc.IsNull()) return {};  // an empty file
  if (!doc.IsMap()) return Fail(At(doc, "document", "expected a mapping, found " + KindName(doc)));
  auto& srv = c.Server;
  auto& tr = c.Transfer;
  auto& sec = c.Security;
  auto& ft = c.Features;
  auto& st = c.Storage;
  return DecodeFields(
      doc, "",
      {{"server",
        [&](auto& v, auto& w) {
          return DecodeFields(v, w,
                              {{"port", [&](auto& x, auto& y) { return DecodeInt(x, y, srv.Port); }},
                               {"listen_addr", [&](auto& x, auto& y) { return DecodeString(x, y, srv.ListenAddr); }},
                               {"lan_only", [&](auto& x, auto& y) { return DecodeBool(x, y, srv.LanOnly); }}});
        }},
       {"transfer",
        [&](auto& v, auto& w) {
          return DecodeFields(
              v, w,
              {{"max_file_size", [&](auto& x, auto& y) { return DecodeInt(x, y, tr.MaxFileSize); }},
               {"max_concurrent", [&](auto& x, auto& y) { return DecodeInt(x, y, tr.MaxConcurrent); }},
               {"conflict_policy", [&](auto& x, auto& y) { return DecodeString(x, y, tr.ConflictPolicy); }}});
        }},
       {"security",
        [&](auto& v, auto& w) {
          return DecodeFields(
              v, w,
              {{"password", [&](auto& x, auto& y) { return DecodeString(x, y, sec.Password); }},
               {"allow_remote_upload", [&](auto& x, auto& y) { return DecodeBool(x, y, sec.AllowRemoteUpload); }}});
        }},
       {"features",
        [&](auto& v, auto& w) {
          return DecodeFields(
              v, w,
              {{"enable_delete", [&](auto& x, auto& y) { return DecodeBool(x, y, ft.EnableDelete); }},
               {"auto_shutdown", [&](auto& x, auto& y) { return DecodeBool(x, y, ft.AutoShutdown); }},
               {"shutdown_minutes", [&](auto& x, auto& y) { return DecodeInt(x, y, ft.ShutdownMinutes); }}});
        }},
       {"storage", [&](auto& v, auto& w) {
          return DecodeFields(v, w,
                              {{"default", [&](auto& x, auto& y) { return DecodeString(x, y, st.Default); }},
                               {"backends", [&](auto& x, auto& y) { return DecodeBackends(x, y, st.Backends); }}});
        }}});
}

}  // namespace

Result<Config> DecodeConfigText(const std::string& text) {
  Config c = DefaultConfig();
  YAML::Node doc;
  try {
    doc = YAML::Load(text);
  } catch (const YAML::Exception& e) {
    std::string where;
    if (!e.mark.is_null()) {
      where = "line " + std::to_string(e.mark.line + 1) + ", column " + std::to_string(e.mark.column + 1) + ": ";
    }
    return Fail("parse config file: " + where + e.msg);
  } catch (const std::exception& e) {
    return Fail(std::string("parse config file: ") + e.what());
  }
  if (auto s = Decode(doc, c); !s) return Fail(s.error().Wrap("parse config file"));
  return c;
}

Result<Config> Load(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return DefaultConfig();

  auto text = ReadWholeFile(path);
  if (!text) return Fail(text.error().Wrap("read config file"));
  auto c = DecodeConfigText(*text);
  if (!c) return c;

  // A password typed into the file by hand is kept only as its hash.
  if (!c->Security.Password.empty() && !IsArgon2idPhc(c->Security.Password)) {
    if (auto s = c->Security.SetPassword(c->Security.Password); !s) return Fail(s.error());
  }
  return c;
}

}  // namespace pelmor::config
