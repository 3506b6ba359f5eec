/*
 * Table-driven checks of how the server classifies client addresses and request headers: which
 * literal IPs count as LAN or loopback, which Host headers name this machine through loopback,
 * which Host values another site's DNS cannot point here, which Origin values are LAN pages, and
 * the text that tells users which URLs to use. Each failing expectation prints the input it was
 * given.
 */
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
    // ASSERT rather than EXPECT, because the next lines dereference ip.
    ASSERT_TRUE(ip) << c.ip;
    EXPECT_EQ(isLANIP(*ip), c.lan) << c.ip;
    EXPECT_EQ(ip->IsLoopback(), c.loopback) << c.ip;
  }
  EXPECT_FALSE(ParseIP("not-an-ip"));
  EXPECT_FALSE(ParseIP("fe80::1%eth0"));
  // Mapped addresses print as plain IPv4, and IPv6 prints in lowercase with the zero run
  // compressed.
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
  // Only localhost in any case, 127.x.x.x and bracketed ::1 count, each with or without a port;
  // localhost at the start of a longer name, bytes after the bracket, and the empty string do not.
  for (const auto& c : cases) EXPECT_EQ(isLoopbackHost(c.host), c.loopback) << c.host;
}

// The Host rule against DNS rebinding: only names no other site can point
// at this server. The machine's own host name here is "Work-PC".
TEST(AccessRules, RebindSafeHost) {
  // Admitted are IP literals, single-label names, names under local, lan, home.arpa or internal
  // with an optional trailing dot, and the machine's own name in any case; other dotted names,
  // empty labels, non-numeric or doubled ports, bad brackets, spaces, userinfo and unbracketed
  // IPv6 are rejected.
  struct Case {
    const char* host;
    bool admitted;
  } cases[] = {
      {"192.168.1.20:8080", true},     {"8.8.8.8", true},               {"[fe80::1]:8080", true},
      {"[2001:db8::1]", true},         {"localhost:8080", true},        {"LOCALHOST", true},
      {"nas", true},                   {"nas:8080", true},              {"work-pc.local:8080", true},
      {"Work-PC.LOCAL.", true},        {"box.lan", true},               {"box.home.arpa:80", true},
      {"box.internal", true},          {"work-pc", true},               {"WORK-PC:1", true},
      {"evil.example", false},         {"evil.example:8080", false},    {"evil.example.", false},
      {"localhost.evil.example", false}, {"local", true},               {".local", false},
      {"x.local.evil.example", false}, {"evillan", true},               {"evil-lan.example", false},
      {"work-pc.evil.example", false}, {"", false},                     {"box.local:http", false},
      {"box.local:80:80", false},      {"[::1", false},                 {"[1.2.3.4]", false},
      {"ev il.local", false},          {"user@box.local", false},       {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isRebindSafeHost(c.host, "Work-PC"), c.admitted) << c.host;
  // A dotted machine name is admitted when it equals the given name, while an empty name admits no
  // dotted host.
  EXPECT_TRUE(isRebindSafeHost("pc.corp.example:80", "pc.corp.example"));
  EXPECT_FALSE(isRebindSafeHost("pc.corp.example", ""));
}

// Cross-origin callers: pages of other devices on the LAN only.
TEST(AccessRules, LanOrigin) {
  // Only http or https pass, in any case, with a private or loopback address or a LAN name as host
  // and nothing but a port after it; null, other schemes, paths and userinfo fail.
  struct Case {
    const char* origin;
    bool lan;
  } cases[] = {
      {"http://192.168.1.20:8080", true},  {"http://10.78.0.5:41234", true}, {"https://172.20.0.1", true},
      {"http://169.254.9.9:1", true},      {"http://127.0.0.1:8080", true},  {"http://[::1]:8080", true},
      {"http://[fe80::1]:8080", true},     {"http://[febf::1]", true},       {"http://[fd12::5]", true},
      {"http://[fc00::1]", true},          {"http://nas.local:8080", true},  {"http://localhost:5173", true},
      {"http://nas:8080", true},           {"HTTP://Box.Home.Arpa", true},   {"http://work-pc:8080", true},
      {"http://8.8.8.8", false},           {"http://100.64.0.1", false},     {"http://[2001:db8::1]", false},
      {"http://[fec0::1]", false},         {"http://evil.example", false},   {"https://evil.example:443", false},
      {"null", false},                     {"file://", false},               {"ftp://192.168.1.2", false},
      {"http://192.168.1.2/path", false},  {"http://evil.example@192.168.1.2", false},
      {"http://192.168.1.2.evil.example", false}, {"", false},              {"http://", false},
      {"chrome-extension://abc", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isLANOrigin(c.origin, "work-pc"), c.lan) << c.origin;
}

TEST(AccessRules, UsableAddressesAdvice) {
  // Addresses appear in the given order, then name.local, joined by commas and a final or; with no
  // addresses and no name, only localhost is offered.
  EXPECT_EQ(usableAddressesAdvice({"192.168.1.5"}, "nas", 8080),
            "use http://192.168.1.5:8080/ or http://nas.local:8080/");
  EXPECT_EQ(usableAddressesAdvice({"10.0.0.2", "192.168.1.5"}, "nas", 80),
            "use http://10.0.0.2:80/, http://192.168.1.5:80/ or http://nas.local:80/");
  EXPECT_EQ(usableAddressesAdvice({}, "", 8080), "use http://localhost:8080/");
}

}  // namespace
}  // namespace pelmor::server
