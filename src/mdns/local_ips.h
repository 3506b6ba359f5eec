#pragma once
// This machine's own IPv4 addresses that are worth showing to users: those
// in the private ranges of RFC 1918, in the order the system lists them.
// Nothing is cached; every call asks the system anew.

#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "common/error.h"

struct ifaddrs;

namespace pelmor::mdns {

// Dotted-decimal texts of the useful local IPv4 addresses; an empty list is
// a normal answer. A failed interface listing is returned unchanged.
Result<std::vector<std::string>> GetLocalIPv4s();

// The useful local addresses (IPv4, possibly in IPv4-mapped form), duplicates kept.
Result<std::vector<boost::asio::ip::address>> getLocalIPs();

// True only for 10.0.0.0/8, 172.16.0.0/12 and 192.168.0.0/16 (also IPv4-mapped).
bool isUsefulPrivateIP(const boost::asio::ip::address& ip);

// The two steps above on a given listing, so they can be tried on made-up interfaces.
std::vector<boost::asio::ip::address> filterLocalIPs(const ifaddrs* list);
std::vector<std::string> ipv4Texts(const std::vector<boost::asio::ip::address>& ips);

}  // namespace pelmor::mdns
