/*
 * Builds DAV: live property elements for one entry from its stat data, the locks covering it and
 * an optional disk-space query. It also maps stored dead property names to keys and back.
 * LivePropNames and IsLiveProp decide which names the server owns. LivePropElement renders one of
 * them and uses ActiveLockXml for lockdiscovery; LockDiscoveryBody wraps that same element as a
 * whole LOCK answer.
 */
#include "dav/live_props.h"

#include <time.h>

#include "dav/destination.h"
#include "dav/xml_writer.h"
#include "http/file_serving.h"
#include "http/mime_types.h"
#include "common/time_format.h"

namespace pelmor::dav {
namespace {

std::string Dav(std::string_view local, std::string_view inner) {
  return ElementWith(QName{kDavNs, std::string(local)}, inner);
}

// UTC in ISO 8601 form: t = 0 gives "1970-01-01T00:00:00Z".
std::string IsoDate(time_t t) {
  tm utc{};
  gmtime_r(&t, &utc);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &utc);
  return buf;
}

// The last path segment: "a/b/c.txt" gives "c.txt", and a name with no slash is returned whole.
std::string BaseOf(std::string_view name) {
  size_t slash = name.rfind('/');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

// Raw XML using the D: prefix, which reads as DAV: only where an enclosing element binds that
// prefix.
constexpr std::string_view kSupportedLock =
    "<D:lockentry><D:lockscope><D:exclusive/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>"
    "<D:lockentry><D:lockscope><D:shared/></D:lockscope><D:locktype><D:write/></D:locktype></D:lockentry>";

}  // namespace

std::vector<QName> LivePropNames(bool collection) {
  std::vector<QName> out;
  for (const char* n : {"resourcetype", "getcontentlength", "getlastmodified", "creationdate", "getetag",
                        "getcontenttype", "displayname", "supportedlock", "lockdiscovery"}) {
    // Collections get seven of the nine names; IsLiveProp asks for the file list, so all nine
    // count as live.
    if (collection && (std::string_view(n) == "getcontentlength" || std::string_view(n) == "getcontenttype"))
      continue;
    out.push_back({kDavNs, n});
  }
  return out;
}

bool IsLiveProp(const QName& name) {
  if (name.ns != kDavNs) return false;
  for (const auto& n : LivePropNames(false))
    if (n == name) return true;
  return name.name == "quota-available-bytes" || name.name == "quota-used-bytes";
}

std::optional<std::string> LivePropElement(const QName& prop, const LiveContext& ctx) {
  if (prop.ns != kDavNs) return std::nullopt;
  const bool dir = S_ISDIR(ctx.st.st_mode);
  const std::string& n = prop.name;
  if (n == "resourcetype") return Dav(n, dir ? "<D:collection/>" : "");
  if (n == "getcontentlength") {
    if (dir) return std::nullopt;
    return Dav(n, std::to_string(ctx.st.st_size));
  }
  if (n == "getlastmodified") return Dav(n, FormatHTTPDate(ctx.st.st_mtim.tv_sec));
  // struct stat carries no creation time, so creationdate reports the modification time.
  if (n == "creationdate") return Dav(n, IsoDate(ctx.st.st_mtim.tv_sec));
  if (n == "getetag") return Dav(n, XmlEscape(http::FileETag(ctx.st)));
  if (n == "getcontenttype") {
    if (dir) return std::nullopt;
    auto type = http::MimeTypeByExtension(http::FileExtension(ctx.name));
    return Dav(n, XmlEscape(type.value_or("application/octet-stream")));
  }
  if (n == "displayname") return Dav(n, XmlEscape(ctx.name.empty() ? "" : BaseOf(ctx.name)));
  if (n == "supportedlock") return Dav(n, kSupportedLock);
  if (n == "lockdiscovery") {
    std::string inner;
    for (const auto& l : ctx.locks) inner += ActiveLockXml(l, ctx.now);
    return Dav(n, inner);
  }
  if (n == "quota-available-bytes" || n == "quota-used-bytes") {
    // An unset space callback and one that returns nullopt both leave the quota property out.
    auto space = ctx.space ? ctx.space() : std::nullopt;
    if (!space) return std::nullopt;
    return Dav(n, std::to_string(n == "quota-used-bytes" ? space->used : space->available));
  }
  return std::nullopt;
}

std::string ActiveLockXml(const Lock& lock, std::chrono::steady_clock::time_point now) {
  // The remaining time truncates to whole seconds and never drops below 0: 90.7 s left reads
  // "Second-90".
  auto left = std::chrono::duration_cast<std::chrono::seconds>(lock.expires - now).count();
  if (left < 0) left = 0;
  std::string out = "<D:activelock><D:locktype><D:write/></D:locktype><D:lockscope>";
  out += lock.shared ? "<D:shared/>" : "<D:exclusive/>";
  out += "</D:lockscope><D:depth>";
  out += lock.deep ? "infinity" : "0";
  out += "</D:depth>";
  // Inserted without escaping, as the serialized owner element.
  out += lock.ownerXml;
  out += "<D:timeout>Second-" + std::to_string(left) + "</D:timeout>";
  out += "<D:locktoken><D:href>" + XmlEscape(lock.token) + "</D:href></D:locktoken>";
  out += "<D:lockroot><D:href>" + XmlEscape(EncodeHref(std::string(kRoot) + lock.root)) + "</D:href></D:lockroot>";
  out += "</D:activelock>";
  return out;
}

std::string LockDiscoveryBody(const Lock& lock, std::chrono::steady_clock::time_point now) {
  return std::string(kXmlHead) + "<D:prop xmlns:D=\"DAV:\"><D:lockdiscovery>" + ActiveLockXml(lock, now) +
         "</D:lockdiscovery></D:prop>\n";
}

// {"urn:x", "color"} gives "urn:x color". DeadPropName splits at the last blank, and a local name
// holds no blank, so the pair comes back intact; an empty namespace gives " color".
std::string DeadPropKey(const QName& name) { return name.ns + " " + name.name; }

std::optional<QName> DeadPropName(std::string_view key) {
  size_t space = key.rfind(' ');
  // A key with no blank, or with nothing after its last blank, yields no name.
  if (space == std::string_view::npos || space + 1 == key.size()) return std::nullopt;
  return QName{std::string(key.substr(0, space)), std::string(key.substr(space + 1))};
}

}  // namespace pelmor::dav
