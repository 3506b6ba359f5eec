#pragma once
// Address and host predicates behind the access guards.

#include <string_view>

#include "common/ip_address.h"

namespace pelmor::server {

// Private IPv4 ranges and link-local (also IPv4-mapped); for IPv6, a
// canonical text beginning with "fc", "fd" or "fe80".
bool isLANIP(const IPAddress& ip);
// Whether a Host header value names this machine's loopback: "localhost",
// an address in 127.0.0.0/8 or [::1], each with or without a port.
bool isLoopbackHost(std::string_view host);

}  // namespace pelmor::server
