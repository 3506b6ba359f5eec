/*
 * Decides whether client addresses and Host or Origin header values count as local.
 * hostOfAuthority reduces an authority to a lower-cased bare host, and isRebindSafeHost and
 * isLANOrigin test what it returns. isLoopbackHost splits the Host value itself, with looser port
 * rules. isLANOrigin judges an IP literal by its bits alone and uses the name rules only for
 * names. Nothing here keeps state.
 */
#include "server/access_rules.h"

#include "net/headers.h"

namespace pelmor::server {

bool isLANIP(const IPAddress& ip) {
  if (ip.is4) {
    auto b = ip.V4();
    if (b[0] == 10) return true;
    if (b[0] == 172 && (b[1] & 0xF0) == 16) return true;
    if (b[0] == 192 && b[1] == 168) return true;
    if (b[0] == 169 && b[1] == 254) return true;
    return false;
  }
  std::string text = ip.String();
  return text.starts_with("fc") || text.starts_with("fd") || text.starts_with("fe80");
}

bool isLoopbackHost(std::string_view host) {
  std::string_view name = host;
  // A bracketed host must be IPv6 loopback. Whatever follows the bracket only has to begin with a
  // colon; the port itself is not checked.
  if (name.starts_with("[")) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    name = name.substr(1, close - 1);
    auto ip = ParseIP(name);
    return ip && !ip->is4 && ip->IsLoopback();
  }
  // Unbracketed, the host ends at the first colon, so a bare "::1" becomes empty and is refused.
  size_t colon = name.find(':');
  if (colon != std::string_view::npos) name = name.substr(0, colon);
  if (http::EqualFold(name, "localhost")) return true;
  auto ip = ParseIP(name);
  return ip && ip->is4 && ip->IsLoopback();
}

namespace {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

bool AllDigits(std::string_view s) {
  // A port is one to five digits, so an empty one, as in "name:", makes the whole authority
  // malformed.
  if (s.empty() || s.size() > 5) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

bool IsNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// Private and link-local ranges of both families and loopback, by their
// bits (fc00::/7, fe80::/10), as a browser's origin would carry them.
bool isLANOriginIP(const IPAddress& ip) {
  if (ip.is4) return isLANIP(ip) || ip.IsLoopback();
  const auto& b = ip.bytes;
  if ((b[0] & 0xFE) == 0xFC) return true;
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;
  return ip.IsLoopback();
}

}  // namespace

std::optional<std::string> hostOfAuthority(std::string_view authority) {
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && !(rest.starts_with(":") && AllDigits(rest.substr(1)))) return std::nullopt;
    std::string_view inside = authority.substr(1, close - 1);
    auto ip = ParseIP(inside);
    if (!ip || ip->is4) return std::nullopt;
    return Lower(inside);
  }
  std::string_view name = authority;
  if (size_t colon = name.find(':'); colon != std::string_view::npos) {
    if (!AllDigits(name.substr(colon + 1))) return std::nullopt;
    name = name.substr(0, colon);
  }
  // Only one trailing dot goes. "Example.COM.:8080" yields "example.com", and "." alone ends empty
  // and is refused.
  if (name.ends_with(".")) name.remove_suffix(1);
  if (name.empty()) return std::nullopt;
  for (char c : name)
    if (!IsNameChar(c)) return std::nullopt;
  return Lower(name);
}

bool isRebindSafeHost(std::string_view host, std::string_view ownHostName) {
  auto name = hostOfAuthority(host);
  if (!name) return false;
  // IPv6 literals come back without brackets, so they parse here too.
  if (ParseIP(*name)) return true;
  if (*name == "localhost" || name->find('.') == std::string::npos) return true;
  for (std::string_view suffix : {".local", ".lan", ".home.arpa", ".internal"}) {
    // The name must be longer than the suffix, so ".local" by itself is not admitted.
    if (name->size() > suffix.size() && name->ends_with(suffix)) return true;
  }
  std::string own = Lower(ownHostName);
  if (own.ends_with(".")) own.pop_back();
  // An empty own name admits nothing.
  return !own.empty() && *name == own;
}

bool isLANOrigin(std::string_view origin, std::string_view ownHostName) {
  size_t sep = origin.find("://");
  if (sep == std::string_view::npos) return false;
  std::string_view scheme = origin.substr(0, sep);
  if (!http::EqualFold(scheme, "http") && !http::EqualFold(scheme, "https")) return false;
  std::string_view authority = origin.substr(sep + 3);
  // A path, query, fragment or user part means the value is not a bare origin.
  if (authority.find_first_of("/?#@") != std::string_view::npos) return false;
  auto name = hostOfAuthority(authority);
  if (!name) return false;
  if (auto ip = ParseIP(*name)) return isLANOriginIP(*ip);
  return isRebindSafeHost(authority, ownHostName);
}

std::string usableAddressesAdvice(const std::vector<std::string>& ips, std::string_view hostLabel, int port) {
  std::string suffix = ":" + std::to_string(port) + "/";
  std::vector<std::string> urls;
  for (const auto& ip : ips) urls.push_back("http://" + ip + suffix);
  if (!hostLabel.empty()) urls.push_back("http://" + std::string(hostLabel) + ".local" + suffix);
  if (urls.empty()) urls.push_back("http://localhost" + suffix);
  std::string out = "use ";
  for (size_t i = 0; i < urls.size(); ++i) {
    if (i > 0) out += i + 1 == urls.size() ? " or " : ", ";
    out += urls[i];
  }
  return out;
}

}  // namespace pelmor::server
