#pragma once
// The network interfaces multicast DNS runs on (up and multicast-capable)
// and the addresses this host advertises on them.

#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

#include "common/error.h"

struct ifaddrs;

namespace pelmor::mdns {

struct NetInterface {
  std::string name;
  unsigned index = 0;
  // Every address of the interface, in the order the system lists them.
  std::vector<boost::asio::ip::address_v4> ipv4;
  std::vector<boost::asio::ip::address_v6> ipv6;
};

// The interfaces that are up and multicast-capable, in interface-index order.
Result<std::vector<NetInterface>> ListMulticastInterfaces();
// The same on a given listing; indexOf maps an interface name to its index.
std::vector<NetInterface> multicastInterfacesFrom(const ifaddrs* list, unsigned (*indexOf)(const char*));

struct HostAddresses {
  std::vector<boost::asio::ip::address_v4> ipv4;
  std::vector<boost::asio::ip::address_v6> ipv6;
};

// Interface by interface: every IPv4 address but loopback; the global
// unicast IPv6 addresses, or the link-local ones when there are none.
HostAddresses AdvertisedAddresses(const std::vector<NetInterface>& interfaces);

}  // namespace pelmor::mdns
