/*
 * Finds this machine's private-range IPv4 addresses. The system listing is turned into boost
 * addresses, loopback is dropped, and only addresses passing isUsefulPrivateIP are kept;
 * IPv4-mapped IPv6 addresses count as IPv4. getLocalIPs owns the getifaddrs/freeifaddrs pair
 * around filterLocalIPs. GetLocalIPv4s chains it with ipv4Texts and passes any listing error
 * through unchanged.
 */
#include "mdns/local_ips.h"

#include <ifaddrs.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <optional>

namespace pelmor::mdns {
namespace {

using boost::asio::ip::address;
using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// The IPv4 address behind an IPv4 or IPv4-mapped IPv6 address.
std::optional<address_v4> AsIPv4(const address& ip) {
  if (ip.is_v4()) return ip.to_v4();
  if (ip.to_v6().is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, ip.to_v6());
  return std::nullopt;
}

std::optional<address> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    return address(address_v4(ntohl(in->sin_addr.s_addr)));
  }
  if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    address_v6::bytes_type bytes;
    std::memcpy(bytes.data(), in6->sin6_addr.s6_addr, bytes.size());
    // Only the address bytes are kept; the scope id is dropped.
    return address(address_v6(bytes));
  }
  return std::nullopt;
}

}  // namespace

bool isUsefulPrivateIP(const address& ip) {
  auto v4 = AsIPv4(ip);
  if (!v4) return false;
  auto b = v4->to_bytes();
  if (b[0] == 169 && b[1] == 254) return false;
  if (b[0] == 10) return true;
  if (b[0] == 172 && b[1] >= 16 && b[1] <= 31) return true;
  if (b[0] == 192 && b[1] == 168) return true;
  return false;
}

std::vector<address> filterLocalIPs(const ifaddrs* list) {
  std::vector<address> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // Entries without a netmask are skipped before their address is read.
    if (it->ifa_netmask == nullptr) continue;
    auto ip = FromSockaddr(it->ifa_addr);
    if (!ip || ip->is_loopback()) continue;
    auto v4 = AsIPv4(*ip);
    if (!v4 || v4->is_loopback()) continue;
    // The address is stored in the form it was found, so a mapped one stays IPv6 until ipv4Texts
    // converts it.
    if (isUsefulPrivateIP(*ip)) out.push_back(*ip);
  }
  return out;
}

std::vector<std::string> ipv4Texts(const std::vector<address>& ips) {
  std::vector<std::string> out;
  for (const auto& ip : ips) {
    auto v4 = AsIPv4(ip);
    if (!v4 || v4->is_loopback()) continue;
    out.push_back(v4->to_string());
  }
  return out;
}

Result<std::vector<address>> getLocalIPs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail("getifaddrs: " + Error::ErrnoText(errno), Error::KindOf(errno));
  auto ips = filterLocalIPs(list);
  // Freed only after filtering; the result holds address values, not pointers into the list.
  freeifaddrs(list);
  return ips;
}

Result<std::vector<std::string>> GetLocalIPv4s() {
  auto ips = getLocalIPs();
  if (!ips) return std::unexpected(ips.error());
  return ipv4Texts(*ips);
}

}  // namespace pelmor::mdns
