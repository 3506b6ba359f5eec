// Which local addresses are shown to users and which are advertised.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>

#include <cstring>
#include <deque>
#include <string>

#include "mdns/interfaces.h"
#include "mdns/local_ips.h"

namespace pelmor::mdns {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;

// A made-up interface listing in the form getifaddrs hands out.
class FakeListing {
 public:
  // Appends one entry in getifaddrs form: two sockaddr_storage slots for address and netmask, with
  // only the family set in the netmask, and links the previous entry to the new one. With mask
  // false, ifa_netmask stays null. Flags default to up and multicast.
  FakeListing& Add(const char* name, const char* ip, unsigned flags = IFF_UP | IFF_MULTICAST, bool mask = true) {
    auto& e = entries_.emplace_back();
    auto& addr = addrs_.emplace_back();
    auto& netmask = addrs_.emplace_back();
    names_.emplace_back(name);
    std::memset(&addr, 0, sizeof addr);
    std::memset(&netmask, 0, sizeof netmask);
    // A colon marks IPv6 text. The result of inet_pton is not checked, so the address text passed
    // in must be valid.
    if (std::strchr(ip, ':') != nullptr) {
      auto* in6 = reinterpret_cast<sockaddr_in6*>(&addr);
      in6->sin6_family = AF_INET6;
      inet_pton(AF_INET6, ip, &in6->sin6_addr);
    } else {
      auto* in = reinterpret_cast<sockaddr_in*>(&addr);
      in->sin_family = AF_INET;
      inet_pton(AF_INET, ip, &in->sin_addr);
    }
    netmask.ss_family = addr.ss_family;
    // Resetting the entry zeroes ifa_next, so the newest entry always ends the list.
    e = ifaddrs{};
    e.ifa_name = names_.back().data();
    e.ifa_flags = flags;
    e.ifa_addr = reinterpret_cast<sockaddr*>(&addr);
    e.ifa_netmask = mask ? reinterpret_cast<sockaddr*>(&netmask) : nullptr;
    if (entries_.size() > 1) entries_[entries_.size() - 2].ifa_next = &e;
    return *this;
  }
  const ifaddrs* head() const { return entries_.empty() ? nullptr : &entries_.front(); }

 private:
  // deques keep addresses stable as entries are added
  std::deque<ifaddrs> entries_;
  std::deque<sockaddr_storage> addrs_;
  std::deque<std::string> names_;
};

// Useful means inside 10/8, 172.16/12 or 192.168/16, so 172.15 and 172.32 fall outside.
// Link-local, 100.64, loopback and public IPv4 are not useful. An IPv4-mapped IPv6 address is
// judged by its IPv4 part, and the plain IPv6 addresses here, fd00:: included, are not useful.
TEST(LocalIPs, UsefulPrivateAddresses) {
  struct Case {
    const char* ip;
    bool useful;
  } cases[] = {
      {"10.0.0.1", true},      {"10.255.255.255", true}, {"172.16.0.1", true},  {"172.31.255.1", true},
      {"172.15.0.1", false},   {"172.32.0.1", false},    {"192.168.0.1", true}, {"192.169.0.1", false},
      {"169.254.3.4", false},  {"100.64.0.7", false},    {"127.0.0.1", false},  {"8.8.8.8", false},
      {"::ffff:10.1.2.3", true}, {"::ffff:169.254.1.1", false}, {"fd00::1", false}, {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isUsefulPrivateIP(make_address(c.ip)), c.useful) << c.ip;
}

TEST(LocalIPs, KeepsPrivateIPv4InSystemOrderWithDuplicates) {
  FakeListing l;
  l.Add("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK)
      .Add("eth0", "169.254.3.4")
      .Add("eth0", "100.64.0.7")
      .Add("eth0", "172.32.0.1")
      .Add("eth0", "172.16.0.1")
      .Add("eth1", "10.1.2.3", 0)  // down interfaces count too: only the address matters
      .Add("wlan0", "192.168.1.20")
      .Add("wlan0", "fd00::20")
      .Add("tun0", "::ffff:10.9.9.9")
      .Add("tun1", "10.5.5.5", IFF_UP, false)  // no netmask: not an interface address
      .Add("wlan1", "192.168.1.20");
  // The result keeps the listing's order and both copies of 192.168.1.20. It includes the address
  // of the down eth1, shows the mapped tun0 address as plain IPv4 text and skips tun1, which has
  // no netmask.
  EXPECT_EQ(ipv4Texts(filterLocalIPs(l.head())),
            (std::vector<std::string>{"172.16.0.1", "10.1.2.3", "192.168.1.20", "10.9.9.9", "192.168.1.20"}));
}

TEST(LocalIPs, OnlyPublicAddressesGiveAnEmptyList) {
  FakeListing l;
  l.Add("eth0", "203.0.113.7").Add("eth0", "2001:db8::7");
  // With no private IPv4 address in the listing, the list is empty.
  EXPECT_TRUE(filterLocalIPs(l.head()).empty());
}

// Looks a name up in a fixed table and returns 0 for any name it does not know.
unsigned FakeIndex(const char* name) {
  static const std::pair<const char*, unsigned> table[] = {{"lo", 1}, {"eth0", 2}, {"wlan0", 3}, {"down0", 4}};
  for (const auto& [n, i] : table) {
    if (std::strcmp(n, name) == 0) return i;
  }
  return 0;
}

TEST(Interfaces, UpAndMulticastInterfacesInIndexOrderWithTheirAddresses) {
  FakeListing l;
  l.Add("lo", "127.0.0.1", IFF_UP | IFF_LOOPBACK)
      .Add("wlan0", "192.168.1.20")
      .Add("eth0", "10.0.0.2")
      .Add("eth0:1", "10.0.0.3")  // an address label belongs to its interface
      .Add("down0", "10.4.4.4", IFF_MULTICAST)
      .Add("eth0", "fe80::2")
      .Add("ghost", "10.6.6.6");  // no index: gone meanwhile
  // Only eth0 and wlan0 remain: lo has no multicast flag, down0 is not up and ghost has index 0.
  // The address on eth0:1 is counted under eth0. Index order puts eth0 (2) before wlan0 (3),
  // though wlan0 was listed first.
  auto ifaces = multicastInterfacesFrom(l.head(), FakeIndex);
  ASSERT_EQ(ifaces.size(), 2u);
  EXPECT_EQ(ifaces[0].name, "eth0");
  EXPECT_EQ(ifaces[0].index, 2u);
  EXPECT_EQ(ifaces[0].ipv4, (std::vector{make_address_v4("10.0.0.2"), make_address_v4("10.0.0.3")}));
  EXPECT_EQ(ifaces[0].ipv6, std::vector{make_address_v6("fe80::2")});
  EXPECT_EQ(ifaces[1].name, "wlan0");
}

TEST(Interfaces, AdvertisesGlobalIPv6OrElseLinkLocalPerInterface) {
  std::vector<NetInterface> ifaces = {
      {"eth0", 2, {make_address_v4("203.0.113.7"), make_address_v4("127.0.0.9")},
       {make_address_v6("fe80::2"), make_address_v6("2001:db8::2"), make_address_v6("fd00::2"), make_address_v6("::1")}},
      {"wlan0", 3, {make_address_v4("192.168.1.20")}, {make_address_v6("fe80::3"), make_address_v6("fe80::33")}},
  };
  // IPv4 addresses are kept except loopback, here 127.0.0.9. Per interface, IPv6 global addresses
  // win when there are any: eth0 sends 2001:db8::2 and fd00::2 and drops fe80::2 and ::1, while
  // wlan0 has none, so both of its link-local addresses are sent.
  HostAddresses a = AdvertisedAddresses(ifaces);
  EXPECT_EQ(a.ipv4, (std::vector{make_address_v4("203.0.113.7"), make_address_v4("192.168.1.20")}));
  EXPECT_EQ(a.ipv6, (std::vector{make_address_v6("2001:db8::2"), make_address_v6("fd00::2"), make_address_v6("fe80::3"),
                                 make_address_v6("fe80::33")}));
}

}  // namespace
}  // namespace pelmor::mdns
