#include "server/access_rules.h"

#include <gtest/gtest.h>

namespace pelmor::server {
namespace {

TEST(AccessRules, LanAddresses) {
  struct Case {
    const char* ip;
    bool lan;
    bool loopback;
  } cases[] = {
      {"192.168.1.20", true, false}, {"10.1.2.3", true, false},     {"172.31.0.1", true, false},
      {"169.254.3.4", true, false},  {"172.16.0.0", true, false},   {"172.32.0.1", false, false},
      {"172.15.255.255", false, false}, {"100.64.0.1", false, false}, {"8.8.8.8", false, false},
      {"127.0.0.1", false, true},    {"127.255.0.9", false, true},  {"::1", false, true},
      {"fe80::1", true, false},      {"fd12::5", true, false},      {"fc00::", true, false},
      {"fe81::1", false, false},     {"2001:db8::1", false, false}, {"::ffff:192.168.0.1", true, false},
      {"::ffff:8.8.8.8", false, false}, {"::ffff:127.0.0.1", false, true},
  };
  for (const auto& c : cases) {
    auto ip = ParseIP(c.ip);
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(isLANIP(*ip), c.lan) << c.ip;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.ip;
  }
  EXPECT_FALSE(ParseIP("not-an-ip"));
  EXPECT_FALSE(ParseIP("fe80::1%eth0"));
  EXPECT_EQ(ParseIP("::FFFF:10.0.0.1")->String(), "10.0.0.1");
  EXPECT_EQ(ParseIP("2001:0DB8:0:0:0:0:0:1")->String(), "2001:db8::1");
}

TEST(AccessRules, LoopbackHostHeader) {
  struct Case {
    const char* host;
    bool loopback;
  } cases[] = {
      {"localhost", true},         {"LOCALHOST:8080", true}, {"127.0.0.1", true},
      {"127.0.0.1:8080", true},    {"127.1.2.3:1", true},    {"[::1]", true},
      {"[::1]:8080", true},        {"evil.example", false},  {"evil.example:8080", false},
      {"192.168.1.20:8080", false}, {"[::2]:8080", false},   {"[::1]x", false},
      {"localhost.evil.example", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

}  // namespace
}  // namespace pelmor::server
