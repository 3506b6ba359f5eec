/*
 * Parses address text into one 16-byte form, with IPv4 stored as ::ffff:a.b.c.d, so IPv4 text and
 * IPv4-mapped IPv6 text test alike; String and IsLoopback read that form back.
 */
#include "common/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace pelmor {

std::optional<IPAddress> ParseIP(std::string_view text) {
  // Text this long cannot be an address, and turning it away first bounds the copy made for
  // inet_pton's NUL-terminated input.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) return std::nullopt;
  std::string s(text);
  IPAddress ip;
  in_addr a4;
  if (inet_pton(AF_INET, s.c_str(), &a4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &a4, 4);
    ip.is4 = true;
    return ip;
  }
  in6_addr a6;
  if (inet_pton(AF_INET6, s.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes.data(), &a6, 16);
    ip.is4 = IN6_IS_ADDR_V4MAPPED(&a6);
    return ip;
  }
  return std::nullopt;
}

std::string IPAddress::String() const {
  char text[INET6_ADDRSTRLEN] = {};
  if (is4) {
    inet_ntop(AF_INET, &bytes[12], text, sizeof text);
  } else {
    inet_ntop(AF_INET6, bytes.data(), text, sizeof text);
  }
  return text;
}

bool IPAddress::IsLoopback() const {
  if (is4) return bytes[12] == 127;
  for (int i = 0; i < 15; ++i)
    if (bytes[i] != 0) return false;
  return bytes[15] == 1;
}

}  // namespace pelmor
