/*
 * Walks the system's interface listing, keeps interfaces that are up and multicast-capable, and
 * gathers their IPv4 and IPv6 addresses under one entry per interface index.
 * multicastInterfacesFrom does the walk with an injected name-to-index lookup:
 * ListMulticastInterfaces passes if_nametoindex, and tests can pass their own. AdvertisedAddresses
 * then chooses, interface by interface, which of the gathered addresses to advertise.
 */
#include "mdns/interfaces.h"

#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace pelmor::mdns {
namespace {

using boost::asio::ip::address_v4;
using boost::asio::ip::address_v6;

// Site-local and unique-local addresses are not excluded, so they count as global here.
bool IsGlobalUnicast(const address_v6& a) {
  return !a.is_unspecified() && !a.is_loopback() && !a.is_multicast() && !a.is_link_local();
}

}  // namespace

std::vector<NetInterface> multicastInterfacesFrom(const ifaddrs* list, unsigned (*indexOf)(const char*)) {
  std::vector<NetInterface> out;
  for (const ifaddrs* it = list; it != nullptr; it = it->ifa_next) {
    // The flags are checked per listing entry, so each address entry is judged on its own.
    if ((it->ifa_flags & IFF_UP) == 0 || (it->ifa_flags & IFF_MULTICAST) == 0) continue;
    // IPv4 addresses with a label ("eth0:1") belong to the interface before the colon.
    std::string name = it->ifa_name;
    unsigned index = indexOf(name.c_str());
    // The label is cut only when the full name has no index: "eth0:1" becomes "eth0" and is looked
    // up again.
    if (index == 0 && name.find(':') != std::string::npos) {
      name.resize(name.find(':'));
      index = indexOf(name.c_str());
    }
    // An index of 0 means the lookup failed, so the entry is dropped entirely.
    if (index == 0) continue;
    // Several entries of one interface (one per address family, for instance) merge into a single
    // NetInterface by index. It is added before the address check, so an interface whose entry has
    // no address still appears, with empty lists.
    auto found = std::find_if(out.begin(), out.end(), [&](const NetInterface& i) { return i.index == index; });
    if (found == out.end()) {
      out.push_back(NetInterface{name, index, {}, {}});
      found = out.end() - 1;
    }
    const sockaddr* sa = it->ifa_addr;
    if (sa == nullptr) continue;
    if (sa->sa_family == AF_INET) {
      // s_addr is in network byte order, and address_v4 takes a host-order integer.
      found->ipv4.push_back(address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr)));
    } else if (sa->sa_family == AF_INET6) {
      address_v6::bytes_type bytes;
      // Only the 16 address bytes are copied; the scope id is dropped.
      std::memcpy(bytes.data(), reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr, bytes.size());
      found->ipv6.push_back(address_v6(bytes));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const NetInterface& a, const NetInterface& b) { return a.index < b.index; });
  return out;
}

Result<std::vector<NetInterface>> ListMulticastInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return Fail("getifaddrs: " + Error::ErrnoText(errno), Error::KindOf(errno));
  auto out = multicastInterfacesFrom(list, [](const char* name) { return if_nametoindex(name); });
  // The list is freed only after the walk, and the result holds copied names and address values,
  // not pointers into it.
  freeifaddrs(list);
  return out;
}

HostAddresses AdvertisedAddresses(const std::vector<NetInterface>& interfaces) {
  HostAddresses out;
  for (const auto& iface : interfaces) {
    for (const auto& a : iface.ipv4) {
      if (!a.is_loopback()) out.ipv4.push_back(a);
    }
    std::vector<address_v6> global, linkLocal;
    for (const auto& a : iface.ipv6) {
      if (a.is_loopback()) continue;
      if (IsGlobalUnicast(a)) global.push_back(a);
      else if (a.is_link_local()) linkLocal.push_back(a);
    }
    // Example: an interface with fe80::1 and 2001:db8::5 advertises only 2001:db8::5, and one with
    // only fe80::1 advertises fe80::1.
    const auto& chosen = global.empty() ? linkLocal : global;
    out.ipv6.insert(out.ipv6.end(), chosen.begin(), chosen.end());
  }
  return out;
}

}  // namespace pelmor::mdns
