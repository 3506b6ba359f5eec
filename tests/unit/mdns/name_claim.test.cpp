// Claiming names: the probe-and-announce timeline with conflicts and lost
// tie-breaks on a made-up clock, which received records count as a
// conflict, who wins simultaneous probes, and the names tried next.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "mdns/name_claim.h"

namespace pelmor::mdns {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::make_address_v4;
using boost::asio::ip::make_address_v6;
using std::chrono::milliseconds;

// Class IN with its top bit set, the form records take when they carry the cache-flush bit.
constexpr uint16_t kFlushIN = kClassIN | kClassTopBit;

// Our advertisement: instance, host, port, one TXT string and one address of each family. The
// tests compare received records against the records built from it.
Advertisement Studio() {
  Advertisement ad;
  ad.instance = "studio-8080";
  ad.hostName = "studio.local.";
  ad.port = 8080;
  ad.text = {"version=1.0"};
  ad.addresses.ipv4 = {make_address_v4("192.168.1.20")};
  ad.addresses.ipv6 = {make_address_v6("fe80::20")};
  return ad;
}

const std::string kFull = "studio-8080._pelmor._tcp.local.";
const OwnAddresses kOwn = {make_address("192.168.1.20"), make_address("fe80::20"), make_address("10.9.0.20")};

Message Response(std::vector<Record> answers) {
  Message m;
  m.header.response = true;
  m.header.authoritative = true;
  m.answers = std::move(answers);
  return m;
}

// Drives a schedule through time, applying events at their moments; answers
// "probe@ms", "announce@ms", "lost@ms" and "conflict@ms" in order.
struct Event {
  int atMs;
  bool conflict;  // else a lost tie-break
};
// Runs a ProbeSchedule from t0 and logs each action at the time it is taken. Probe and Announce
// steps are logged without moving time, so Next must move past an action once it has returned it.
// A Wait step moves time to step.at, unless an event comes strictly before it; then time jumps to
// the event. The guard stops the loop after 200 steps if Done never comes.
std::vector<std::string> Timeline(int delayMs, std::vector<Event> events) {
  const SteadyTime t0{};
  ProbeSchedule schedule(t0, milliseconds(delayMs));
  std::vector<std::string> out;
  auto ms = [&](SteadyTime t) { return std::to_string(std::chrono::duration_cast<milliseconds>(t - t0).count()); };
  SteadyTime now = t0;
  size_t next = 0;
  for (int guard = 0; guard < 200; ++guard) {
    auto step = schedule.Next(now);
    if (step.action == ProbeSchedule::Action::Probe) {
      out.push_back("probe@" + ms(now));
      continue;
    }
    if (step.action == ProbeSchedule::Action::Announce) {
      EXPECT_TRUE(schedule.Claimed()) << ms(now);
      out.push_back("announce@" + ms(now));
      continue;
    }
    // Strict less-than: an event at exactly the time of the next step is applied after that step.
    if (next < events.size() && t0 + milliseconds(events[next].atMs) < step.at) {
      now = t0 + milliseconds(events[next].atMs);
      if (events[next].conflict) {
        schedule.Conflict(now);
        out.push_back("conflict@" + ms(now));
      } else {
        schedule.LostTieBreak(now);
        out.push_back("lost@" + ms(now));
      }
      ++next;
      continue;
    }
    if (step.action == ProbeSchedule::Action::Done) break;
    now = step.at;
  }
  return out;
}

// The undisturbed case gives the numbers: the first probe after the 120 ms delay, probes 250 ms
// apart (120, 370, 620), the first announcement 250 ms after the last probe and the second a
// second later. A lost tie-break at 400 waits a full second before three new probes start at 1400.
// A conflict probes the new name at once.
TEST(ProbeSchedule, ThreeProbesAQuarterSecondApartThenTwoAnnouncements) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    std::vector<std::string> expected;
  } cases[] = {
      {"undisturbed", {}, {"probe@120", "probe@370", "probe@620", "announce@870", "announce@1870"}},
      {"a simultaneous probe won: all three probes again a second later",
       {{400, false}},
       {"probe@120", "probe@370", "lost@400", "probe@1400", "probe@1650", "probe@1900", "announce@2150",
        "announce@3150"}},
      {"a conflict while probing: the new name is probed at once",
       {{500, true}},
       {"probe@120", "probe@370", "conflict@500", "probe@500", "probe@750", "probe@1000", "announce@1250",
        "announce@2250"}},
      {"a conflict after announcing: probing and announcing start over",
       {{1000, true}},
       {"probe@120", "probe@370", "probe@620", "announce@870", "conflict@1000", "probe@1000", "probe@1250",
        "probe@1500", "announce@1750", "announce@2750"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Timeline(120, c.events), c.expected) << c.what;
}

TEST(ProbeSchedule, NothingIsClaimedWhileProbing) {
  // With a zero delay the first call already probes. After kProbeCount probes the next call
  // announces, and a conflict then puts the schedule back into probing.
  ProbeSchedule s(SteadyTime{}, milliseconds(0));
  SteadyTime now{};
  for (int i = 0; i < kProbeCount; ++i) {
    EXPECT_EQ(s.Next(now).action, ProbeSchedule::Action::Probe);
    EXPECT_TRUE(s.Probing());
    now += kProbeInterval;
  }
  EXPECT_EQ(s.Next(now).action, ProbeSchedule::Action::Announce);
  EXPECT_TRUE(s.Claimed());
  s.Conflict(now);
  EXPECT_TRUE(s.Probing());
}

// Conflicts come 100 ms apart from t0, each followed by a probe, kConflictBurst - 1 of them. The
// next one, at 1500 ms, fills the burst, so the schedule waits kConflictPause before probing. At
// 10,700 ms the conflicts from the first 700 ms are over ten seconds old, and probing starts at
// once again.
TEST(ProbeSchedule, FifteenConflictsInTenSecondsSlowProbingToOneInFiveSeconds) {
  const SteadyTime t0{};
  ProbeSchedule s(t0, milliseconds(0));
  for (int i = 0; i < kConflictBurst - 1; ++i) {
    s.Conflict(t0 + milliseconds(100 * i));
    EXPECT_EQ(s.Next(t0 + milliseconds(100 * i)).action, ProbeSchedule::Action::Probe) << i;
  }
  const SteadyTime fifteenth = t0 + milliseconds(1500);
  s.Conflict(fifteenth);
  auto step = s.Next(fifteenth);
  EXPECT_EQ(step.action, ProbeSchedule::Action::Wait);
  EXPECT_EQ(step.at, fifteenth + kConflictPause);
  // Ten seconds after the burst began, the early conflicts no longer count.
  const SteadyTime later = t0 + milliseconds(10'700);
  s.Conflict(later);
  EXPECT_EQ(s.Next(later).action, ProbeSchedule::Action::Probe);
}

TEST(NameClaim, WhichReceivedRecordsConflict) {
  // Builds a received SRV with the cache-flush bit. A TTL of 0 makes it a goodbye.
  const auto srv = [](std::string name, uint16_t port, std::string target, uint32_t ttl = 3200) {
    return Record::Srv(std::move(name), kFlushIN, ttl, port, std::move(target));
  };
  struct Case {
    const char* what;
    Record record;
    bool instance;
    bool host;
  } cases[] = {
      {"our own SRV looped back", srv(kFull, 8080, "studio.local."), false, false},
      {"our own TXT", Record::Txt(kFull, kFlushIN, 3200, {"version=1.0"}), false, false},
      {"another port under our instance name", srv(kFull, 9090, "studio.local."), true, false},
      {"another host under our instance name, in other case", srv("Studio-8080._pelmor._tcp.local.", 8080, "twin.local."),
       true, false},
      {"another TXT", Record::Txt(kFull, kFlushIN, 3200, {"version=2.0"}), true, false},
      {"a goodbye is no claim", srv(kFull, 9090, "studio.local.", 0), false, false},
      {"another instance", srv("other-8080._pelmor._tcp.local.", 1, "x.local."), false, false},
      {"the PTR is shared", Record::Ptr("_pelmor._tcp.local.", kClassIN, 3200, kFull), false, false},
      {"our host name with another machine's address", Record::A("studio.local.", kFlushIN, 120, {192, 168, 1, 99}),
       false, true},
      {"our host name in other case, another IPv6 address",
       Record::Aaaa("STUDIO.local.", kFlushIN, 120, make_address_v6("fe80::99").to_bytes()), false, true},
      {"our host name with the address we send", Record::A("studio.local.", kFlushIN, 120, {192, 168, 1, 20}), false,
       false},
      // A system responder on this machine owns the same name with this machine's addresses.
      {"our host name with an address of another of our interfaces",
       Record::A("studio.local.", kFlushIN, 120, {10, 9, 0, 20}), false, false},
      {"another host name", Record::A("twin.local.", kFlushIN, 120, {192, 168, 1, 99}), false, false},
  };
  // Each case is tried in the answer section and in the additional section and must give the same
  // result in both. Records equal to ours conflict with nothing. SRV or TXT data that differs,
  // under our instance name in any letter case, is an instance conflict; a goodbye and the shared
  // PTR are not. A host record conflicts only when its address is none of kOwn.
  for (const auto& c : cases) {
    for (bool additional : {false, true}) {
      Message m = Response({});
      (additional ? m.additionals : m.answers).push_back(c.record);
      Conflicts got = FindConflicts(Studio(), m, kOwn);
      EXPECT_EQ(got.instance, c.instance) << c.what;
      EXPECT_EQ(got.host, c.host) << c.what;
    }
  }
  // The same records in a query (a known answer, say) claim nothing.
  Message query = Response({srv(kFull, 9090, "studio.local.")});
  // With the response bit cleared, the same differing SRV is a record inside a query and must give
  // no conflict.
  query.header.response = false;
  EXPECT_FALSE(FindConflicts(Studio(), query, kOwn).any());
}

// Both sets are sorted, then compared record by record: type before data, data as unsigned bytes,
// the cache-flush bit ignored. When one set is a prefix of the other, the longer set wins. In the
// sorted case ours are A .1 and .9, theirs .2 and .9; .1 is less than .2, so we lose, though we
// hold the greatest record.
TEST(NameClaim, SimultaneousProbesAreDecidedByTheGreaterRecords) {
  const auto a = [](uint8_t last) { return Record::A("studio.local.", kClassIN, 120, {169, 254, 200, last}); };
  const auto srv = [](uint16_t port) { return Record::Srv(kFull, kClassIN, 3200, port, "studio.local."); };
  struct Case {
    const char* what;
    std::vector<Record> ours, theirs;
    TieBreak expected;
  } cases[] = {
      {"identical sets", {a(50), srv(80)}, {srv(80), a(50)}, TieBreak::Same},
      {"data compared as unsigned bytes", {a(200)}, {a(99)}, TieBreak::WeWin},
      {"data compared as unsigned bytes, other way", {a(99)}, {a(200)}, TieBreak::WeLose},
      {"the cache-flush bit does not count", {Record::A("studio.local.", kFlushIN, 120, {169, 254, 200, 50})},
       {a(50)}, TieBreak::Same},
      {"the type decides before the data (A 1 < SRV 33)", {srv(1)}, {a(255)}, TieBreak::WeWin},
      {"sorted before comparing", {a(1), a(9)}, {a(9), a(2)}, TieBreak::WeLose},
      {"a longer set beats its own prefix", {a(1), a(2)}, {a(1)}, TieBreak::WeWin},
      {"a prefix loses", {a(1)}, {a(1), a(2)}, TieBreak::WeLose},
      {"SRV data: port before target", {srv(8080)}, {srv(8081)}, TieBreak::WeLose},
  };
  for (const auto& c : cases) EXPECT_EQ(CompareRecordSets(c.ours, c.theirs), c.expected) << c.what;
}

TEST(NameClaim, ProbesAreJudgedByTheirAuthorityRecordsForOurNames) {
  // Our own probe, looped back, and one from another responder on this machine.
  EXPECT_FALSE(JudgeProbe(Studio(), ProbeMessage(Studio()), kOwn).differs());
  Advertisement sameMachine = Studio();
  sameMachine.addresses.ipv4 = {make_address_v4("10.9.0.20")};
  EXPECT_FALSE(JudgeProbe(Studio(), ProbeMessage(sameMachine), kOwn).differs());

  Advertisement twin = Studio();
  twin.port = 9090;  // another host with our instance name
  twin.addresses.ipv4 = {make_address_v4("192.168.1.99")};
  twin.addresses.ipv6.clear();
  auto v = JudgeProbe(Studio(), ProbeMessage(twin), kOwn);
  EXPECT_EQ(v.instance, TieBreak::WeLose);  // port 8080 < 9090
  EXPECT_EQ(v.host, TieBreak::WeLose);      // 192.168.1.20 < 192.168.1.99 (and the AAAA sorts after)
  EXPECT_TRUE(v.lost());

  twin.port = 80;
  twin.addresses.ipv4 = {make_address_v4("192.168.1.3")};
  v = JudgeProbe(Studio(), ProbeMessage(twin), kOwn);
  EXPECT_EQ(v.instance, TieBreak::WeWin);
  EXPECT_EQ(v.host, TieBreak::WeWin);
  EXPECT_FALSE(v.lost());

  Advertisement stranger = twin;
  stranger.instance = "other";
  stranger.hostName = "other.local.";
  // A probe with neither our instance name nor our host name gives no verdict.
  EXPECT_FALSE(JudgeProbe(Studio(), ProbeMessage(stranger), kOwn).differs());
}

// The WebDAV instance shares the label: a claim on it is a claim on the
// label, judged against the WebDAV records alone.
TEST(NameClaim, TheWebDavInstanceNameIsClaimedWithItsOwnRecords) {
  // Adds a second service type, _webdav._tcp, with its own TXT under the same instance label.
  // Records under that name are compared only with what we send under it.
  Advertisement ad = Studio();
  ad.also = {{"_webdav._tcp", {"path=/dav/"}}};
  const std::string dav = "studio-8080._webdav._tcp.local.";
  struct Case {
    const char* what;
    Record record;
    bool instance;
  } cases[] = {
      {"our own WebDAV TXT", Record::Txt(dav, kFlushIN, 3200, {"path=/dav/"}), false},
      {"our own WebDAV SRV", Record::Srv(dav, kFlushIN, 3200, 8080, "studio.local."), false},
      {"another host's WebDAV share under our name", Record::Srv(dav, kFlushIN, 3200, 80, "nas.local."), true},
      {"another path", Record::Txt(dav, kFlushIN, 3200, {"path=/remote.php/dav/"}), true},
      // The Pelmor TXT is ours, but not under the WebDAV name.
      {"the Pelmor TXT under the WebDAV name", Record::Txt(dav, kFlushIN, 3200, {"version=1.0"}), true},
      {"the WebDAV TXT under the Pelmor name", Record::Txt(kFull, kFlushIN, 3200, {"path=/dav/"}), true},
  };
  // Each record arrives as a response on its own. A TXT that is ours under one service name still
  // conflicts under the other name.
  for (const auto& c : cases) EXPECT_EQ(FindConflicts(ad, Response({c.record}), kOwn).instance, c.instance) << c.what;

  EXPECT_FALSE(JudgeProbe(ad, ProbeMessage(ad), kOwn).differs());
  // A NAS probing for a WebDAV share of the same name, with greater or lesser records.
  for (auto [port, expected] : {std::pair{9090, TieBreak::WeLose}, std::pair{80, TieBreak::WeWin}}) {
    // A WebDAV probe with port 9090 beats our 8080, and one with port 80 loses to it. The probe
    // has no records for studio.local., so the host verdict stays Same.
    Message probe;
    probe.questions = {{dav, rrtype::ANY, kClassIN}};
    probe.authorities = {Record::Srv(dav, kClassIN, 3200, static_cast<uint16_t>(port), "studio.local."),
                         Record::Txt(dav, kClassIN, 3200, {"path=/dav/"})};
    auto v = JudgeProbe(ad, probe, kOwn);
    EXPECT_EQ(v.instance, expected) << port;
    EXPECT_EQ(v.host, TieBreak::Same) << port;
  }
}

// NextInstanceName raises a trailing " (n)" by one when n is 2 or more, and otherwise appends "
// (2)", so "(1)", "(02)", "(b)" and a bare "(2)" each gain a suffix. The result stays within 63
// bytes: 63 + 4 would be 67, so the base is cut to 59. With "é" in bytes 59 and 60, a cut at 59
// would split it, so the base is cut to 58.
TEST(NameClaim, NamesTriedAfterAConflict) {
  struct Case {
    std::string from, to;
  } instances[] = {
      {"studio-8080", "studio-8080 (2)"},
      {"studio-8080 (2)", "studio-8080 (3)"},
      {"studio-8080 (9)", "studio-8080 (10)"},
      {"a (b)", "a (b) (2)"},
      {"a (1)", "a (1) (2)"},
      {"a (02)", "a (02) (2)"},
      {"(2)", "(2) (2)"},
      {std::string(63, 'x'), std::string(59, 'x') + " (2)"},
      // Cut at a character boundary: "é" is two bytes.
      {std::string(58, 'x') + "\xc3\xa9zzz", std::string(58, 'x') + " (2)"},
  };
  for (const auto& c : instances) EXPECT_EQ(NextInstanceName(c.from), c.to) << c.from;
  struct HostCase {
    const char *from, *to;
  } hosts[] = {
      {"studio.local.", "studio-2.local."},
      {"studio-2.local.", "studio-3.local."},
      {"mh-a.local.", "mh-a-2.local."},
      {"studio.lan.local.", "studio.lan-2.local."},
  };
  // NextHostName numbers the label just before ".local." with "-n": it adds "-2" or raises an
  // existing "-n" by one, and "-a" is no number, so "mh-a" gains "-2".
  for (const auto& c : hosts) EXPECT_EQ(NextHostName(c.from), c.to) << c.from;
}

}  // namespace
}  // namespace pelmor::mdns
