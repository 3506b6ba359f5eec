#pragma once
// Address and host predicates behind the access guards.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/ip_address.h"

namespace pelmor::server {

// Private IPv4 ranges and link-local (also IPv4-mapped); for IPv6, a
// canonical text beginning with "fc", "fd" or "fe80".
bool isLANIP(const IPAddress& ip);
// Whether a Host header value names this machine's loopback: "localhost",
// an address in 127.0.0.0/8 or [::1], each with or without a port.
bool isLoopbackHost(std::string_view host);

// The host of an authority ("name", "name:port", "[v6]:port"), lower-cased,
// without brackets, port and one trailing dot; nullopt when malformed.
std::optional<std::string> hostOfAuthority(std::string_view authority);

// Whether a Host header value is a name no other site can point at this
// server (DNS rebinding): an IP literal, "localhost", a single-label name, a
// name under .local, .lan, .home.arpa or .internal, or ownHostName.
bool isRebindSafeHost(std::string_view host, std::string_view ownHostName);

// Whether an Origin header value names a page on the local network: http or
// https with a private, link-local or loopback IP literal, or with a name
// isRebindSafeHost admits; any port. "null" and other schemes are not.
bool isLANOrigin(std::string_view origin, std::string_view ownHostName);

// The refusal text for a Host that may not be used, naming the addresses
// that work: "use http://<ip>:<port>/ or http://<label>.local:<port>/".
std::string usableAddressesAdvice(const std::vector<std::string>& ips, std::string_view hostLabel, int port);

}  // namespace pelmor::server
