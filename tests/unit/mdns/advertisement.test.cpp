// What the responder says about this server: names, the probe, the
// announcement, the goodbye and the answers to each kind of question.

#include <gtest/gtest.h>

#include "mdns/advertisement.h"

namespace pelmor::mdns {
namespace {

using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;

// Class IN with the top bit set. In the answer records below this bit is the cache-flush bit; in a
// question's class it asks for a unicast reply.
constexpr uint16_t kFlushIN = kClassIN | kClassTopBit;

// The advertisement most tests use. It has two IPv4 addresses and one IPv6 address, so host
// answers hold three records in this order.
Advertisement Studio() {
  Advertisement ad;
  ad.instance = "studio-8080";
  ad.hostName = "studio.local.";
  ad.port = 8080;
  ad.text = {"version=1.0"};
  ad.addresses.ipv4 = {make_address_v4("192.168.1.20"), make_address_v4("203.0.113.9")};
  ad.addresses.ipv6 = {make_address_v6("fd00::20")};
  return ad;
}

// The full instance name: the instance label, then the service type, then the domain. It owns the
// SRV and TXT records.
const std::string kFull = "studio-8080._pelmor._tcp.local.";

// SRV, TXT and PTR records default to a TTL of 3200 and Hosts records to 120, the TTLs the
// advertisement is expected to give.
Record Srv(uint16_t rclass, uint32_t ttl = 3200) { return Record::Srv(kFull, rclass, ttl, 8080, "studio.local."); }
Record Txt(uint16_t rclass, uint32_t ttl = 3200) { return Record::Txt(kFull, rclass, ttl, {"version=1.0"}); }
// The browse answer for the service type, pointing at the instance.
Record ServicePtr(uint32_t ttl = 3200) { return Record::Ptr("_pelmor._tcp.local.", kClassIN, ttl, kFull); }
// The DNS-SD service type enumeration answer, pointing at the service type.
Record EnumPtr(uint32_t ttl = 3200) {
  return Record::Ptr("_services._dns-sd._udp.local.", kClassIN, ttl, "_pelmor._tcp.local.");
}
std::vector<Record> Hosts(uint16_t rclass, uint32_t ttl = 120) {
  return {Record::A("studio.local.", rclass, ttl, {192, 168, 1, 20}),
          Record::A("studio.local.", rclass, ttl, {203, 0, 113, 9}),
          Record::Aaaa("studio.local.", rclass, ttl, make_address_v6("fd00::20").to_bytes())};
}
// Takes a by value so it can append b and return the result. Order matters, because every
// comparison below is of whole vectors.
std::vector<Record> Join(std::vector<Record> a, const std::vector<Record>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// ID 777 and recursionDesired are set so tests can check what a reply keeps. qclass lets the
// question carry the unicast bit.
Message Query(std::string name, uint16_t qclass = kClassIN) {
  Message m;
  m.header.id = 777;
  m.header.recursionDesired = true;
  m.questions.push_back(Question{std::move(name), rrtype::PTR, qclass});
  return m;
}

TEST(Advertisement, NamesFromTheHostName) {
  struct Case {
    const char* os;
    const char* label;
    const char* host;
  } cases[] = {
      {"studio", "studio", "studio.local."},
      {"studio.local", "studio", "studio.local."},
      {"studio.lan", "studio.lan", "studio.lan.local."},
      {".studio.", ".studio.", "studio.local."},
      {"studio.LOCAL", "studio.LOCAL", "studio.LOCAL.local."},
      {".local", "", "local.local."},
  };
  // HostLabel drops only a trailing lowercase ".local" and keeps other dots. HostDomainName trims
  // the outer dots and appends ".local.", so "studio.LOCAL" keeps its suffix. ".local" gives an
  // empty label, yet "local.local." as its domain name.
  for (const auto& c : cases) {
    EXPECT_EQ(HostLabel(c.os), c.label) << c.os;
    EXPECT_EQ(HostDomainName(c.os), c.host) << c.os;
  }
}

TEST(Advertisement, ProbeAsksForTheInstanceAndTheHostAndCarriesTheirRecordsAsAuthority) {
  Message m = ProbeMessage(Studio());
  // ID 0, and the replies asked for by multicast.
  EXPECT_EQ(m.header, Header{});
  // The probe asks with type ANY about the instance name and the host name. Its authority section
  // proposes their records without the cache-flush bit.
  EXPECT_EQ(m.questions, (std::vector<Question>{{kFull, rrtype::ANY, kClassIN}, {"studio.local.", rrtype::ANY, kClassIN}}));
  EXPECT_TRUE(m.answers.empty());
  EXPECT_EQ(m.authorities, Join({Srv(kClassIN), Txt(kClassIN)}, Hosts(kClassIN)));
  EXPECT_TRUE(m.additionals.empty());
}

TEST(Advertisement, AnnouncementAndGoodbye) {
  Message m = AnnouncementMessage(Studio());
  EXPECT_EQ(m.header, (Header{.id = 0, .response = true, .authoritative = true}));
  EXPECT_TRUE(m.questions.empty());
  // SRV, TXT and address records carry the cache-flush bit. The two PTRs do not, as their names
  // may be shared with other responders.
  EXPECT_EQ(m.answers, Join({Srv(kFlushIN), Txt(kFlushIN), ServicePtr(), EnumPtr()}, Hosts(kFlushIN)));

  // With both TTL arguments set to 0, the same records go out with TTL 0, which tells caches to
  // drop them.
  Message bye = AnnouncementMessage(Studio(), 0, 0);
  EXPECT_EQ(bye.answers, Join({Srv(kFlushIN, 0), Txt(kFlushIN, 0), ServicePtr(0), EnumPtr(0)}, Hosts(kFlushIN, 0)));
}

TEST(Advertisement, AnswersEachKindOfQuestion) {
  Message query = Query("_services._dns-sd._udp.local.");
  query.header.opcode = 0;
  query.questions.push_back(Question{"_pelmor._tcp.local.", rrtype::PTR, kClassIN});
  query.questions.push_back(Question{kFull, rrtype::SRV, kClassIN});
  query.questions.push_back(Question{"other._tcp.local.", rrtype::PTR, kClassIN});
  // "STUDIO-8080" checks that instance names match case-insensitively.
  query.questions.push_back(Question{"STUDIO-8080._pelmor._tcp.local.", rrtype::ANY, kClassIN});

  auto replies = AnswerQuery(Studio(), query);
  // Five questions give three replies. The foreign service type gets none, and the two questions
  // about this instance do not get a reply each.
  ASSERT_EQ(replies.size(), 3u);
  for (const auto& r : replies) {
    // Multicast answers carry ID 0 (RFC 6762 section 18.1).
    EXPECT_EQ(r.message.header, (Header{.id = 0, .response = true, .authoritative = true}));
    EXPECT_TRUE(r.message.questions.empty());
    EXPECT_FALSE(r.unicast);
  }
  EXPECT_EQ(replies[0].message.answers, std::vector<Record>{EnumPtr()});
  EXPECT_TRUE(replies[0].message.additionals.empty());

  EXPECT_EQ(replies[1].message.answers, std::vector<Record>{ServicePtr()});
  // A browse answer brings along the instance's SRV, TXT and host records as additionals, all
  // without the flush bit.
  EXPECT_EQ(replies[1].message.additionals, Join({Srv(kClassIN), Txt(kClassIN)}, Hosts(kClassIN)));

  // The instance reply puts everything in its answers: SRV and TXT with the flush bit, the PTRs
  // and host records without it.
  EXPECT_EQ(replies[2].message.answers, Join({Srv(kFlushIN), Txt(kFlushIN), ServicePtr(), EnumPtr()}, Hosts(kClassIN)));
  EXPECT_TRUE(replies[2].message.additionals.empty());
}

TEST(Advertisement, KnownAnswersWithHalfTheirTtlLeftSuppressTheReply) {
  struct Case {
    std::string question;
    Record known;
    bool answered;
  } cases[] = {
      {"_pelmor._tcp.local.", ServicePtr(1600), false},
      {"_pelmor._tcp.local.", ServicePtr(1599), true},
      {"_pelmor._tcp.local.", Record::Ptr("_pelmor._tcp.local.", kClassIN, 3200, "other._pelmor._tcp.local."), true},
      {"_services._dns-sd._udp.local.", EnumPtr(1600), false},
      {"_services._dns-sd._udp.local.", EnumPtr(1599), true},
      // The instance question is always answered.
      {kFull, ServicePtr(3200), true},
  };
  // A known answer suppresses the reply only if it matches our record and has at least half our
  // TTL left: 3200 / 2 = 1600 suppresses, 1599 does not. A PTR to another instance never
  // suppresses.
  for (const auto& c : cases) {
    Message q = Query(c.question);
    q.answers.push_back(c.known);
    EXPECT_EQ(AnswerQuery(Studio(), q).size(), c.answered ? 1u : 0u) << c.question << " ttl " << c.known.ttl;
  }
}

TEST(Advertisement, UnicastBitAsksForAUnicastReply) {
  // Only the first question sets the unicast bit. The replies follow question order, so the first
  // reply is the unicast one.
  Message q = Query("_pelmor._tcp.local.", kClassIN | kClassTopBit);
  q.questions.push_back(Question{kFull, rrtype::ANY, kClassIN});
  auto replies = AnswerQuery(Studio(), q);
  ASSERT_EQ(replies.size(), 2u);
  EXPECT_TRUE(replies[0].unicast);
  EXPECT_FALSE(replies[1].unicast);
  // The unicast reply keeps the query's ID for a querier that matches on it.
  EXPECT_EQ(replies[0].message.header.id, 777);
  EXPECT_EQ(replies[1].message.header.id, 0);
}

TEST(Advertisement, QueryWithAnAuthoritySectionGetsNoReply) {
  Message q = Query("_pelmor._tcp.local.");
  q.authorities.push_back(Srv(kClassIN));
  // A query with records in its authority section counts as a probe and gets no reply.
  EXPECT_TRUE(AnswerQuery(Studio(), q).empty());
  // Our own probe comes back to us by multicast loop: it must stay unanswered.
  EXPECT_TRUE(AnswerQuery(Studio(), ProbeMessage(Studio())).empty());
}

TEST(Advertisement, AnswersForTheHostName) {
  const auto a = [](uint16_t rclass) {
    return std::vector<Record>{Record::A("studio.local.", rclass, 120, {192, 168, 1, 20}),
                               Record::A("studio.local.", rclass, 120, {203, 0, 113, 9})};
  };
  const auto aaaa = [](uint16_t rclass) {
    return std::vector<Record>{Record::Aaaa("studio.local.", rclass, 120, make_address_v6("fd00::20").to_bytes())};
  };
  struct Case {
    const char* name;
    uint16_t type;
    std::vector<Record> answers, additionals;
  } cases[] = {
      {"studio.local.", rrtype::A, a(kFlushIN), aaaa(kFlushIN)},
      {"studio.local.", rrtype::AAAA, aaaa(kFlushIN), a(kFlushIN)},
      {"Studio.Local.", rrtype::ANY, Join(a(kFlushIN), aaaa(kFlushIN)), {}},
  };
  // A question of type A gets the A records as answers and the AAAA record as additionals; AAAA is
  // the reverse, and ANY gets both as answers. All carry the flush bit, and "Studio.Local." shows
  // that the name matches case-insensitively.
  for (const auto& c : cases) {
    Message q = Query(c.name);
    q.questions[0].type = c.type;
    auto replies = AnswerQuery(Studio(), q);
    ASSERT_EQ(replies.size(), 1u) << c.name << " " << c.type;
    EXPECT_EQ(replies[0].message.header, (Header{.id = 0, .response = true, .authoritative = true}));
    EXPECT_EQ(replies[0].message.answers, c.answers) << c.type;
    EXPECT_EQ(replies[0].message.additionals, c.additionals) << c.type;
  }
  // No AAAA to give, another type, another host: nothing.
  Advertisement v4only = Studio();
  v4only.addresses.ipv6.clear();
  Message q = Query("studio.local.");
  q.questions[0].type = rrtype::AAAA;
  EXPECT_TRUE(AnswerQuery(v4only, q).empty());
  q.questions[0].type = rrtype::TXT;
  EXPECT_TRUE(AnswerQuery(Studio(), q).empty());
  EXPECT_TRUE(AnswerQuery(Studio(), Query("twin.local.")).empty());
}

TEST(Advertisement, EachInterfaceIsToldItsOwnAddressesOnly) {
  // eth0 has only a link-local IPv6 address; wlan0 has a link-local address and a global one.
  NetInterface eth0{"eth0", 2, {make_address_v4("192.168.1.20")}, {make_address_v6("fe80::20")}};
  NetInterface wlan0{"wlan0", 3, {make_address_v4("10.0.0.5")},
                     {make_address_v6("fe80::5"), make_address_v6("2001:db8::5")}};
  struct Case {
    NetInterface iface;
    std::vector<Record> hosts;
  } cases[] = {
      {eth0, {Record::A("studio.local.", kFlushIN, 120, {192, 168, 1, 20}),
              Record::Aaaa("studio.local.", kFlushIN, 120, make_address_v6("fe80::20").to_bytes())}},
      {wlan0, {Record::A("studio.local.", kFlushIN, 120, {10, 0, 0, 5}),
               Record::Aaaa("studio.local.", kFlushIN, 120, make_address_v6("2001:db8::5").to_bytes())}},
  };
  // ForInterface swaps in the interface's own addresses, and none of Studio's appear. eth0 keeps
  // its link-local fe80::20, while wlan0 gives its global 2001:db8::5 and leaves fe80::5 out.
  for (const auto& c : cases) {
    Advertisement here = ForInterface(Studio(), c.iface);
    EXPECT_EQ(AnnouncementMessage(here).answers, Join({Srv(kFlushIN), Txt(kFlushIN), ServicePtr(), EnumPtr()}, c.hosts))
        << c.iface.name;
    auto replies = AnswerQuery(here, Query("_pelmor._tcp.local."));
    ASSERT_EQ(replies.size(), 1u);
    std::vector<Record> plain = c.hosts;
    // Browse additionals and probe authorities carry the same host records, but without the flush
    // bit.
    for (auto& r : plain) r.rclass = kClassIN;
    EXPECT_EQ(replies[0].message.additionals, Join({Srv(kClassIN), Txt(kClassIN)}, plain)) << c.iface.name;
    EXPECT_EQ(ProbeMessage(here).authorities, Join({Srv(kClassIN), Txt(kClassIN)}, plain)) << c.iface.name;
  }
}

TEST(Advertisement, DefenceAnswersTheProbedNamesWithOurRecords) {
  // A bare probe naming only the instance, as another responder would send it.
  Message probe;
  probe.questions = {{kFull, rrtype::ANY, kClassIN}};
  Message m = DefenceMessage(Studio(), probe);
  EXPECT_EQ(m.header, (Header{.id = 0, .response = true, .authoritative = true}));
  // Defence answers carry the flush bit and hold only the probed name's records. The instance gets
  // SRV and TXT, the host name (matched case-insensitively) gets the address records, and another
  // name gets nothing.
  EXPECT_EQ(m.answers, (std::vector<Record>{Srv(kFlushIN), Txt(kFlushIN)}));
  probe.questions = {{"STUDIO.local.", rrtype::ANY, kClassIN}};
  EXPECT_EQ(DefenceMessage(Studio(), probe).answers, Hosts(kFlushIN));
  probe.questions = {{"other.local.", rrtype::ANY, kClassIN}};
  EXPECT_TRUE(DefenceMessage(Studio(), probe).answers.empty());
}

// The WebDAV share told next to the Pelmor service: same instance label,
// host and port, its own service type and TXT.
Advertisement StudioWithWebDav() {
  Advertisement ad = Studio();
  ad.also = {{"_webdav._tcp", {"path=/dav/"}}};
  return ad;
}

// The WebDAV instance name: the same label under the _webdav._tcp type.
const std::string kDav = "studio-8080._webdav._tcp.local.";

Record DavSrv(uint16_t rclass, uint32_t ttl = 3200) { return Record::Srv(kDav, rclass, ttl, 8080, "studio.local."); }
Record DavTxt(uint16_t rclass, uint32_t ttl = 3200) { return Record::Txt(kDav, rclass, ttl, {"path=/dav/"}); }
Record DavPtr(uint32_t ttl = 3200) { return Record::Ptr("_webdav._tcp.local.", kClassIN, ttl, kDav); }
Record DavEnumPtr(uint32_t ttl = 3200) {
  return Record::Ptr("_services._dns-sd._udp.local.", kClassIN, ttl, "_webdav._tcp.local.");
}

TEST(AdvertisementWithWebDav, AnnouncementGoodbyeAndProbeCarryBothInstances) {
  const auto both = [](uint16_t rclass, uint32_t ttl) {
    return std::vector<Record>{Srv(rclass, ttl), Txt(rclass, ttl), ServicePtr(ttl), EnumPtr(ttl),
                               DavSrv(rclass, ttl), DavTxt(rclass, ttl), DavPtr(ttl), DavEnumPtr(ttl)};
  };
  // In the announcement the Pelmor records come first, then the WebDAV ones, then the host records
  // once for both.
  EXPECT_EQ(AnnouncementMessage(StudioWithWebDav()).answers, Join(both(kFlushIN, 3200), Hosts(kFlushIN)));
  // The goodbye withdraws the WebDAV instance too.
  EXPECT_EQ(AnnouncementMessage(StudioWithWebDav(), 0, 0).answers, Join(both(kFlushIN, 0), Hosts(kFlushIN, 0)));

  Message probe = ProbeMessage(StudioWithWebDav());
  // The probe asks about each instance name before the host name, and it proposes the SRV and TXT
  // records of both instances.
  EXPECT_EQ(probe.questions, (std::vector<Question>{{kFull, rrtype::ANY, kClassIN},
                                                    {kDav, rrtype::ANY, kClassIN},
                                                    {"studio.local.", rrtype::ANY, kClassIN}}));
  EXPECT_EQ(probe.authorities, Join({Srv(kClassIN), Txt(kClassIN), DavSrv(kClassIN), DavTxt(kClassIN)}, Hosts(kClassIN)));
}

TEST(AdvertisementWithWebDav, EachServiceTypeIsAnsweredWithItsOwnRecords) {
  struct Case {
    const char* what;
    std::string question;
    std::vector<Record> known;
    std::vector<Record> answers, additionals;
  } cases[] = {
      {"browsing for WebDAV shares", "_webdav._tcp.local.", {}, {DavPtr()},
       Join({DavSrv(kClassIN), DavTxt(kClassIN)}, Hosts(kClassIN))},
      {"browsing for Pelmor servers", "_pelmor._tcp.local.", {}, {ServicePtr()},
       Join({Srv(kClassIN), Txt(kClassIN)}, Hosts(kClassIN))},
      {"resolving the WebDAV instance", kDav, {}, Join({DavSrv(kFlushIN), DavTxt(kFlushIN), DavPtr(), DavEnumPtr()},
                                                          Hosts(kClassIN)), {}},
      {"enumerating service types", "_services._dns-sd._udp.local.", {}, {EnumPtr(), DavEnumPtr()}, {}},
      {"enumerating with one type already known", "_services._dns-sd._udp.local.", {EnumPtr()}, {DavEnumPtr()}, {}},
  };
  // A browse for one type gets only that type's PTR, with that instance's SRV and TXT as
  // additionals. Enumeration lists both types, minus any already known with full TTL.
  for (const auto& c : cases) {
    Message q = Query(c.question);
    q.answers = c.known;
    auto replies = AnswerQuery(StudioWithWebDav(), q);
    ASSERT_EQ(replies.size(), 1u) << c.what;
    EXPECT_EQ(replies[0].message.answers, c.answers) << c.what;
    EXPECT_EQ(replies[0].message.additionals, c.additionals) << c.what;
  }
  // Every type known with most of its TTL left: nothing to say.
  Message q = Query("_services._dns-sd._udp.local.");
  q.answers = {EnumPtr(), DavEnumPtr()};
  EXPECT_TRUE(AnswerQuery(StudioWithWebDav(), q).empty());
  // A service type that is not advertised gets no reply.
  EXPECT_TRUE(AnswerQuery(StudioWithWebDav(), Query("_http._tcp.local.")).empty());
}

TEST(AdvertisementWithWebDav, DefenceAnswersOnlyTheProbedInstance) {
  Message probe;
  // Both labels match case-insensitively. The reply holds only the probed instance's SRV and TXT,
  // neither the other instance's records nor the host's.
  probe.questions = {{"Studio-8080._WebDAV._tcp.local.", rrtype::ANY, kClassIN}};
  EXPECT_EQ(DefenceMessage(StudioWithWebDav(), probe).answers, (std::vector<Record>{DavSrv(kFlushIN), DavTxt(kFlushIN)}));
  probe.questions = {{kFull, rrtype::ANY, kClassIN}};
  EXPECT_EQ(DefenceMessage(StudioWithWebDav(), probe).answers, (std::vector<Record>{Srv(kFlushIN), Txt(kFlushIN)}));
}

}  // namespace
}  // namespace pelmor::mdns
