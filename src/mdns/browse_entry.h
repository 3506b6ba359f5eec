#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/address_v6.hpp>

namespace pelmor::mdns {

// One service instance found by Browse.
struct BrowseEntry {
  std::string InstanceName;  // for servers of this system: host label, hyphen, port
  std::string HostName;      // the SRV target
  int Port = 0;              // the SRV port
  std::vector<std::string> TextRecords;
  uint32_t TTL = 0;  // of the last PTR, SRV or TXT record read for the instance
  std::vector<boost::asio::ip::address_v4> IPv4Addresses;  // A records of HostName, in record order
  std::vector<boost::asio::ip::address_v6> IPv6Addresses;  // AAAA records of HostName, in record order

  bool operator==(const BrowseEntry&) const = default;
};

}  // namespace pelmor::mdns
