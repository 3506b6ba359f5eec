#include "server/access_rules.h"

#include "http/headers.h"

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
  if (name.starts_with("[")) {
    size_t close = name.find(']');
    if (close == std::string_view::npos) return false;
    std::string_view rest = name.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(":")) return false;
    name = name.substr(1, close - 1);
    auto ip = ParseIP(name);
    return ip && !ip->is4 && ip->IsLoopback();
  }
  size_t colon = name.find(':');
  if (colon != std::string_view::npos) name = name.substr(0, colon);
  if (http::EqualFold(name, "localhost")) return true;
  auto ip = ParseIP(name);
  return ip && ip->is4 && ip->IsLoopback();
}

}  // namespace pelmor::server
