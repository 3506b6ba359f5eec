/*
 * Decodes another server's info answer into a DeviceInfo with strict type checks per member, and
 * writes one back as JSON. Reading parses one JSON value with nlohmann. A null document yields an
 * empty record, and each field is filled only when its member is present and not null. Errors name
 * the member and the JSON type that was found. Writing emits all five keys every time, using null
 * for an absent list or map.
 */
#include "server/device_info.h"

#include <limits>
#include <sstream>

#include <nlohmann/json.hpp>

namespace pelmor::server {
namespace {

using nlohmann::json;

// Builds the error for a member of the wrong type, for example "member running: cannot decode
// string as a boolean".
std::unexpected<Error> typeError(std::string_view member, std::string_view expected, const json& v) {
  return Fail("member " + std::string(member) + ": cannot decode " + v.type_name() + " as " +
              std::string(expected));
}

// The library's messages start with a bracketed tag such as
// "[json.exception.parse_error.101] "; the rest is the useful part.
std::string parseErrorText(const char* what) {
  std::string_view s(what);
  if (!s.empty() && s.front() == '[') {
    if (size_t close = s.find("] "); close != std::string_view::npos) s.remove_prefix(close + 2);
  }
  return std::string(s);
}

Result<int64_t> readInt(std::string_view member, const json& v) {
  // The library stores non-negative integers as unsigned, hence the second branch. Those must fit
  // int64_t, so 9223372036854775808 is refused as out of range, while floats, strings and other
  // types are type errors.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return static_cast<int64_t>(u);
    return Fail("member " + std::string(member) + ": number " + std::to_string(u) + " out of range");
  }
  return typeError(member, "an integer", v);
}

}  // namespace

Result<DeviceInfo> ReadDeviceInfo(std::string_view body) {
  json doc;
  try {
    // One value is read; whatever follows it is not looked at.
    std::istringstream in{std::string(body)};
    in >> doc;
  } catch (const json::exception& e) {
    // Only the library's message text is kept, with its bracketed tag removed.
    return Fail(parseErrorText(e.what()));
  }

  DeviceInfo info;
  // A literal null document decodes to the default record rather than to an error.
  if (doc.is_null()) return info;
  if (!doc.is_object()) return Fail(std::string("cannot decode ") + doc.type_name() + " as an info record");

  if (auto it = doc.find("running"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return typeError("running", "a boolean", *it);
    info.Running = it->get<bool>();
  }
  if (auto it = doc.find("shared_dir"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return typeError("shared_dir", "a string", *it);
    info.SharedDir = it->get<std::string>();
  }
  if (auto it = doc.find("urls"); it != doc.end() && !it->is_null()) {
    if (!it->is_array()) return typeError("urls", "a list of strings", *it);
    std::vector<std::string> urls;
    for (const auto& u : *it) {
      if (u.is_null()) {
        // A null list item becomes an empty string, so the list keeps its length.
        urls.emplace_back();
      } else if (u.is_string()) {
        urls.push_back(u.get<std::string>());
      } else {
        return typeError("urls", "a string", u);
      }
    }
    info.URLs = std::move(urls);
  }
  if (auto it = doc.find("shutdown_remaining"); it != doc.end() && !it->is_null()) {
    auto n = readInt("shutdown_remaining", *it);
    if (!n) return std::unexpected(n.error());
    info.ShutdownRemaining = *n;
  }
  if (auto it = doc.find("features"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) return typeError("features", "a map of booleans", *it);
    std::map<std::string, bool> features;
    for (auto f = it->begin(); f != it->end(); ++f) {
      if (f->is_null()) {
        // A null feature is stored as false, so its key still appears when the record is written
        // back.
        features[f.key()] = false;
      } else if (f->is_boolean()) {
        features[f.key()] = f->get<bool>();
      } else {
        return typeError("features." + f.key(), "a boolean", *f);
      }
    }
    info.Features = std::move(features);
  }
  return info;
}

void WriteDeviceInfoJson(JsonWriter& w, const DeviceInfo& info) {
  w.BeginObject();
  w.Key("running");
  w.Bool(info.Running);
  w.Key("shared_dir");
  w.String(info.SharedDir);
  w.Key("urls");
  // An absent list is written as null but an empty one as [], so the difference survives a read
  // followed by a write.
  if (info.URLs) {
    w.BeginArray();
    for (const auto& u : *info.URLs) w.String(u);
    w.EndArray();
  } else {
    w.Null();
  }
  w.Key("shutdown_remaining");
  w.Int(info.ShutdownRemaining);
  w.Key("features");
  if (info.Features) {
    w.BeginObject();
    for (const auto& [name, on] : *info.Features) {
      w.Key(name);
      w.Bool(on);
    }
    w.EndObject();
  } else {
    w.Null();
  }
  w.EndObject();
}

std::string EncodeDeviceInfo(const DeviceInfo& info) {
  std::string out;
  JsonWriter w(out);
  WriteDeviceInfoJson(w, info);
  return out;
}

}  // namespace pelmor::server
