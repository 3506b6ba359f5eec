/*
 * Exercises the device discovery service: FakeBrowse stands in for the mDNS browse, Harness wires
 * it with a settable clock and local-address source into NewDeviceService, and FakeHttpPeer
 * servers answer the status probes. Browse entries become devices through DevicesFromEntries,
 * probes set each status, and updateCache merges them into a registry read through
 * GetCachedDevices, pruning records unseen for more than 120 seconds. Further tests cover fetching
 * one device's info, the record of the local server, the JSON forms and the background loop's
 * timing and shutdown.
 */
#include "server/device_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

#include "support/fake_http_peer.h"

namespace pelmor::server {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using pelmor::testing::FakeHttpPeer;
using pelmor::testing::UnusedLoopbackPort;

// Host name and TTL are fixed; make_address_v4 and make_address_v6 throw on malformed text, so
// every address given must be valid.
mdns::BrowseEntry Entry(std::string name, std::vector<std::string> v4, std::vector<std::string> v6, int port) {
  mdns::BrowseEntry e;
  e.InstanceName = std::move(name);
  e.HostName = "host.local.";
  e.Port = port;
  e.TTL = 120;
  for (const auto& a : v4) e.IPv4Addresses.push_back(boost::asio::ip::make_address_v4(a));
  for (const auto& a : v6) e.IPv6Addresses.push_back(boost::asio::ip::make_address_v6(a));
  return e;
}

// A browse under the test's control: answers the entries it holds (or an
// error), optionally after holding the window open for a while.
struct FakeBrowse {
  // Guards entries, failure, starts, windows and hold; active and maxActive are atomics read
  // without it.
  std::mutex mutex;
  std::vector<mdns::BrowseEntry> entries;
  std::optional<Error> failure;
  // Start times use the real steady clock, not the harness clock; windows keeps how long each
  // call's deadline left it.
  std::vector<Clock::time_point> starts;
  std::vector<Clock::duration> windows;
  // Maps the zero-based call index to how long that call keeps its window open; the default ends
  // each call at once.
  std::function<Clock::duration(size_t call)> hold = [](size_t) { return Clock::duration::zero(); };
  std::atomic<int> active{0};
  // The highest number of calls ever running together; the loop test expects 1.
  std::atomic<int> maxActive{0};

  BrowseFunc Func() {
    // The closure captures this, so the FakeBrowse must outlive the service; Harness declares
    // browse before service, so it is destroyed after it.
    return [this](std::stop_token stop, Clock::time_point deadline) -> Result<std::vector<mdns::BrowseEntry>> {
      Clock::duration holdFor;
      {
        std::lock_guard lock(mutex);
        starts.push_back(Clock::now());
        windows.push_back(deadline - Clock::now());
        // The index is taken after the push, so the first call is 0.
        holdFor = hold(starts.size() - 1);
      }
      int now = ++active;
      // Raises maxActive to now unless another thread already stored more; a failed
      // compare_exchange_weak reloads seen and retries.
      for (int seen = maxActive; now > seen && !maxActive.compare_exchange_weak(seen, now);) {
      }
      std::mutex m;
      std::condition_variable_any cv;
      std::unique_lock lock(m);
      // The predicate never holds, so the wait ends only when stop is requested or the earlier of
      // the deadline and the hold end passes; either way the call then answers the failure or the
      // held entries.
      cv.wait_until(lock, stop, std::min(deadline, Clock::now() + holdFor), [] { return false; });
      --active;
      std::lock_guard guard(mutex);
      if (failure) return std::unexpected(*failure);
      return entries;
    };
  }
  size_t Calls() {
    std::lock_guard lock(mutex);
    return starts.size();
  }
};

// A service with a fake browse, a settable clock and short probe limits.
struct Harness {
  FakeBrowse browse;
  // Nanoseconds in an atomic, so the service can read the clock from other threads while the test
  // advances it.
  std::atomic<int64_t> nowNs{1'000'000'000'000};
  Result<std::vector<std::string>> localIPs = std::vector<std::string>{"192.168.1.20", "10.0.0.5"};
  std::unique_ptr<DeviceService> service;

  // Browse, clock and local addresses are always replaced; other options passed in, such as
  // probeWait, are kept.
  explicit Harness(DeviceServiceOptions o = {}) {
    o.browse = browse.Func();
    o.now = [this] { return Now(); };
    o.localIPv4s = [this] { return localIPs; };
    service = NewDeviceService(std::move(o));
  }
  Clock::time_point Now() const { return Clock::time_point(std::chrono::nanoseconds(nowNs.load())); }
  void Advance(Clock::duration d) { nowNs += std::chrono::duration_cast<std::chrono::nanoseconds>(d).count(); }

  // Scans a snapshot from GetCachedDevices and gives nullptr when absent, so tests use the result
  // as a bool.
  DevicePtr Find(std::string_view id) {
    for (auto& d : service->GetCachedDevices())
      if (d->ID == id) return d;
    return nullptr;
  }
  // Goes straight to updateCache, skipping browse and probes, so records keep whatever status they
  // were given.
  void Merge(std::vector<Device> devices) { service->updateCache(devices); }
};

// Uses the same "device-<ip>-<port>" ID form that DevicesFromEntries produces, so merged and
// discovered records match.
Device Known(std::string ip, int port, std::string status = "offline") {
  Device d;
  d.ID = "device-" + ip + "-" + std::to_string(port);
  d.Name = "peer-" + std::to_string(port);
  d.IP = ip;
  d.Port = port;
  d.Status = std::move(status);
  d.URL = DeviceURL(ip, port);
  return d;
}

// --- Turning browse entries into devices -----------------------------------

TEST(DevicesFromEntries, NamesEachDeviceByItsFirstAddressAndPort) {
  auto now = Clock::time_point(5s);
  // The ID takes the first IPv4 address when there is one, else the first IPv6 in compressed form,
  // so "2001:0db8:0000:0000:0001:0000:0000:0001" becomes "2001:db8::1:0:0:1"; IPv6 URLs are
  // bracketed.
  auto devices = DevicesFromEntries(
      {
          Entry("studio-8080", {"192.168.1.20", "10.0.0.5"}, {"fd00::9"}, 8080),
          Entry("nas-8080", {}, {"fd00::5", "fd00::6"}, 8080),
          Entry("wide-80", {}, {"2001:0db8:0000:0000:0001:0000:0000:0001"}, 80),
          Entry("no-address-8080", {}, {}, 8080),
          Entry("studio-again-8080", {"192.168.1.20"}, {}, 8080),  // same ID: the first one stays
          Entry("studio-8081", {"192.168.1.20"}, {}, 8081),
      },
      now);

  struct Want {
    const char* id;
    const char* name;
    const char* ip;
    int port;
    const char* url;
  };
  const Want want[] = {
      {"device-192.168.1.20-8080", "studio-8080", "192.168.1.20", 8080, "http://192.168.1.20:8080"},
      {"device-fd00::5-8080", "nas-8080", "fd00::5", 8080, "http://[fd00::5]:8080"},
      {"device-2001:db8::1:0:0:1-80", "wide-80", "2001:db8::1:0:0:1", 80, "http://[2001:db8::1:0:0:1]:80"},
      {"device-192.168.1.20-8081", "studio-8081", "192.168.1.20", 8081, "http://192.168.1.20:8081"},
  };
  // Four devices from six entries: the entry with no address is dropped, and the later entry with
  // a repeated ID is dropped too.
  ASSERT_EQ(devices.size(), std::size(want));
  for (size_t i = 0; i < devices.size(); ++i) {
    SCOPED_TRACE(want[i].id);
    EXPECT_EQ(devices[i].ID, want[i].id);
    EXPECT_EQ(devices[i].Name, want[i].name);
    EXPECT_EQ(devices[i].IP, want[i].ip);
    EXPECT_EQ(devices[i].Port, want[i].port);
    EXPECT_EQ(devices[i].URL, want[i].url);
    EXPECT_FALSE(devices[i].IsLocal);
    EXPECT_EQ(devices[i].Status, "offline");
    EXPECT_EQ(devices[i].LastSeen, now);
  }
}

// --- The registry's merge ---------------------------------------------------

TEST(DeviceRegistry, KeepsAMissingServerForExactly120Seconds) {
  // Records at t0; .41 again at t0+60s. At t0+120s .40 is exactly 120 s old and stays; at
  // t0+120.001s it goes. .41 reaches 120.001 s at t0+180.001s and goes too.
  Harness h;
  h.Merge({Known("192.168.1.40", 8080), Known("192.168.1.41", 8080)});

  h.Advance(60s);
  h.Merge({Known("192.168.1.41", 8080, "online")});  // .41 seen again; .40 missing
  h.Advance(60s);
  h.Merge({});  // .40 last seen exactly 120 s ago: stays
  EXPECT_TRUE(h.Find("device-192.168.1.40-8080"));
  h.Advance(1ms);
  h.Merge({});  // now a little over 120 s: gone
  EXPECT_FALSE(h.Find("device-192.168.1.40-8080"));
  // .41 was last merged 60 s later and keeps the status it was stored with.
  auto kept = h.Find("device-192.168.1.41-8080");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Status, "online");
  h.Advance(60s);
  h.Merge({});
  EXPECT_FALSE(h.Find("device-192.168.1.41-8080"));
}

// Each merge stores a new record with LastSeen taken from the harness clock, even though Known
// leaves it unset.
TEST(DeviceRegistry, ReplacesRecordsInsteadOfChangingThem) {
  Harness h;
  h.Merge({Known("192.168.1.40", 8080, "offline")});
  DevicePtr before = h.Find("device-192.168.1.40-8080");
  ASSERT_TRUE(before);
  EXPECT_EQ(before->LastSeen, h.Now());

  h.Advance(30s);
  h.Merge({Known("192.168.1.40", 8080, "online")});
  DevicePtr after = h.Find("device-192.168.1.40-8080");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->Status, "online");
  EXPECT_EQ(after->LastSeen, h.Now());
  // A reader that kept the old record still sees it as it was stored.
  EXPECT_EQ(before->Status, "offline");
  EXPECT_EQ(h.service->GetCachedDevices().size(), 1u);
}

// --- Discovery: browse, probes, merge ----------------------------------------

struct DiscoveryTest : ::testing::Test {
  static DeviceServiceOptions ShortProbes() {
    DeviceServiceOptions o;
    o.probeWait = 500ms;
    // probeWait caps how long discovery waits for probe answers.
    o.client.timeout = 5s;  // longer than the wait, so the wait is what ends slow probes
    return o;
  }
};

// Of eight peers only the 200 and 204 answers count as online; 500, 401, a refused port and the
// three slow peers stay offline.
TEST_F(DiscoveryTest, ProbesInParallelAndMarksOnlyTimely2xxAnswersOnline) {
  FakeHttpPeer ok(FakeHttpPeer::Answer(200, "{}"));
  FakeHttpPeer noContent(FakeHttpPeer::Answer(204, ""));
  FakeHttpPeer failing(FakeHttpPeer::Answer(500, "boom"));
  FakeHttpPeer locked(FakeHttpPeer::Answer(401, R"({"error_code":"AUTH_REQUIRED"})"));
  // Answers 200 only after 4 s, far past the 500 ms probe wait.
  auto slowly = [](FakeHttpPeer& p, int fd, const std::string&) {
    if (p.Sleep(4000ms)) FakeHttpPeer::Send(fd, FakeHttpPeer::Response(200, "{}"));
  };
  FakeHttpPeer slow1(slowly), slow2(slowly), slow3(slowly);
  // A loopback port with nothing listening, so connecting is refused.
  int closed = UnusedLoopbackPort();

  Harness h(ShortProbes());
  struct Peer {
    int port;
    const char* status;
  };
  const Peer peers[] = {{ok.port(), "online"},     {noContent.port(), "online"}, {failing.port(), "offline"},
                        {locked.port(), "offline"}, {closed, "offline"},          {slow1.port(), "offline"},
                        {slow2.port(), "offline"},  {slow3.port(), "offline"}};
  // All entries share name and address; only the ports differ, so each gets its own ID and none is
  // dropped.
  for (const auto& p : peers) h.browse.entries.push_back(Entry("peer", {"127.0.0.1"}, {}, p.port));

  auto start = Clock::now();
  auto found = h.service->DiscoverDevices();
  auto took = Clock::now() - start;
  ASSERT_TRUE(found) << found.error().message();
  // Three slow peers would take 12 s one after another, and one alone 4 s;
  // together they are cut at the wait (with room for a busy machine).
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 2500ms);

  ASSERT_EQ(found->size(), std::size(peers));
  for (size_t i = 0; i < std::size(peers); ++i) {
    SCOPED_TRACE(peers[i].port);
    // Results come back in browse order.
    EXPECT_EQ((*found)[i].Port, peers[i].port);
    EXPECT_EQ((*found)[i].Status, peers[i].status);
    auto stored = h.Find((*found)[i].ID);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->Status, peers[i].status);
  }
  ASSERT_EQ(h.browse.windows.size(), 1u);
  // The browse is given a deadline about five seconds ahead, measured on the real clock.
  EXPECT_NEAR(std::chrono::duration<double>(h.browse.windows[0]).count(), 5.0, 0.2);

  // The slow peers answer 200 later; that must not reach the stored records.
  std::this_thread::sleep_until(start + 4500ms);
  // The late 200 has arrived by now, yet the stored status stays offline: an answer after the wait
  // is never written back.
  EXPECT_EQ(h.Find("device-127.0.0.1-" + std::to_string(slow1.port()))->Status, "offline");
}

// On a failed browse the error gains the "mDNS browse failed: " prefix and the registry is not
// pruned, even for a record ten minutes old; a later successful empty browse prunes it.
TEST_F(DiscoveryTest, FailedBrowseLeavesTheRegistryAlone) {
  Harness h(ShortProbes());
  h.Merge({Known("192.168.1.40", 8080)});
  h.Advance(10min);
  h.browse.failure = Error("create resolver: no multicast interface");

  auto r = h.service->DiscoverDevices();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "mDNS browse failed: create resolver: no multicast interface");
  EXPECT_TRUE(h.Find("device-192.168.1.40-8080"));  // long expired, but nothing is pruned

  h.browse.failure.reset();
  ASSERT_TRUE(h.service->DiscoverDevices());  // an empty browse does prune
  EXPECT_TRUE(h.service->GetCachedDevices().empty());
}

// GetDevices browses only while the registry is empty; a second call on a filled registry returns
// it without a browse.
TEST_F(DiscoveryTest, GetDevicesDiscoversOnlyWhenTheRegistryIsEmpty) {
  FakeHttpPeer ok(FakeHttpPeer::Answer(200, "{}"));
  Harness h(ShortProbes());
  h.browse.entries = {Entry("peer", {"127.0.0.1"}, {}, ok.port())};

  auto first = h.service->GetDevices();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0]->Status, "online");
  EXPECT_EQ(h.browse.Calls(), 1u);

  h.service->GetDevices();
  EXPECT_EQ(h.browse.Calls(), 1u);

  // An empty browse leaves the registry empty, so each call browses again.
  Harness empty(ShortProbes());
  EXPECT_TRUE(empty.service->GetDevices().empty());
  EXPECT_TRUE(empty.service->GetDevices().empty());
  EXPECT_EQ(empty.browse.Calls(), 2u);
}

// --- Fetching one server's info ---------------------------------------------

TEST_F(DiscoveryTest, GetDeviceInfoFailuresSayWhatWentWrong) {
  // Each failure gives its own message: unknown ID, a URL whose host is no IP literal, a refused
  // connection, a non-200 status (even 204, which discovery counts online), a body that is not
  // JSON and a member of the wrong type.
  FakeHttpPeer noContent(FakeHttpPeer::Answer(204, ""));
  FakeHttpPeer locked(FakeHttpPeer::Answer(401, R"({"error_code":"AUTH_REQUIRED"})"));
  FakeHttpPeer notJson(FakeHttpPeer::Answer(200, "<html>hello</html>"));
  FakeHttpPeer wrongType(FakeHttpPeer::Answer(200, R"({"running":"yes"})"));
  int closed = UnusedLoopbackPort();

  Harness h(ShortProbes());
  Device unformable = Known("192.168.1.40", 8080);
  // GetDeviceInfo builds its request from the stored URL plus "/api/info", not from the record's
  // IP and port.
  unformable.URL = "http://printer.lan:8080";
  h.Merge({unformable, Known("127.0.0.1", noContent.port()), Known("127.0.0.1", locked.port()),
           Known("127.0.0.1", notJson.port()), Known("127.0.0.1", wrongType.port()), Known("127.0.0.1", closed)});

  auto id = [](int port) { return "device-127.0.0.1-" + std::to_string(port); };
  auto url = [](int port) { return "http://127.0.0.1:" + std::to_string(port) + "/api/info"; };
  struct Case {
    std::string id;
    std::string message;  // whole text, or its start when prefixOnly
    bool prefixOnly;
  };
  const Case cases[] = {
      {"device-10.9.9.9-8080", "device not found: device-10.9.9.9-8080", false},
      {"device-192.168.1.40-8080",
       "create request failed: parse URL \"http://printer.lan:8080/api/info\": host \"printer.lan\" is not an IP "
       "address",
       false},
      {id(closed),
       "request failed: GET " + url(closed) + ": connect 127.0.0.1:" + std::to_string(closed) +
           ": connection refused",
       false},
      {id(noContent.port()), "device returned status 204", false},
      {id(locked.port()), "device returned status 401", false},
      {id(notJson.port()), "decode response failed: ", true},
      {id(wrongType.port()), "decode response failed: member running: cannot decode string as a boolean", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = h.service->GetDeviceInfo(c.id);
    ASSERT_FALSE(r);
    if (c.prefixOnly) {
      // rfind with position 0 matches only at the start, checking a prefix; the JSON parser's own
      // wording follows.
      EXPECT_EQ(r.error().message().rfind(c.message, 0), 0u) << r.error().message();
    } else {
      EXPECT_EQ(r.error().message(), c.message);
    }
  }
}

// Unknown members such as "extra" are dropped, and the record is written in EncodeDeviceInfo's own
// key order.
TEST_F(DiscoveryTest, GetDeviceInfoRelaysTheRecordAsReceived) {
  FakeHttpPeer peer(FakeHttpPeer::Answer(
      200, R"({"urls":["http://192.168.1.40:8080"],"features":{"upload":false,"range":true},)"
           R"("shared_dir":"/srv/share","running":true,"shutdown_remaining":-1,"extra":{"x":1}})"));
  Harness h(ShortProbes());
  h.Merge({Known("127.0.0.1", peer.port())});
  auto r = h.service->GetDeviceInfo("device-127.0.0.1-" + std::to_string(peer.port()));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(EncodeDeviceInfo(*r),
            R"({"running":true,"shared_dir":"/srv/share","urls":["http://192.168.1.40:8080"],)"
            R"("shutdown_remaining":-1,"features":{"range":true,"upload":false}})");
}

// --- The record of this server ----------------------------------------------

TEST(GetLocalDevice, IsLocalOnlyForLoopbackCallers) {
  Harness h;
  struct Case {
    const char* caller;
    bool local;
  };
  const Case cases[] = {{"127.0.0.1", true},       {"::1", true},   {"127.0.0.2", true},
                        {"::ffff:127.0.0.1", true}, {"192.168.1.30", false}, {"fd00::2", false},
                        {"not-an-address", false},  {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    Device d = h.service->GetLocalDevice(c.caller, 8080);
    EXPECT_EQ(d.ID, "local");
    EXPECT_EQ(d.IsLocal, c.local);
    EXPECT_EQ(d.Name, c.local ? "Local Device" : "远程设备 (192.168.1.20)");
    EXPECT_EQ(d.IP, "192.168.1.20");
    EXPECT_EQ(d.Port, 8080);
    EXPECT_EQ(d.Status, "online");
    EXPECT_EQ(d.URL, "http://192.168.1.20:8080");
  }
  // Building the local record adds nothing to the registry.
  EXPECT_TRUE(h.service->GetCachedDevices().empty());
}

TEST(GetLocalDevice, FallsBackToLoopbackWithoutAPrivateAddress) {
  Harness h;
  for (auto ips : {Result<std::vector<std::string>>{}, Result<std::vector<std::string>>{std::unexpected(
                                                           Error("route ip+net: netlinkrib: permission denied"))}}) {
    h.localIPs = ips;
    Device d = h.service->GetLocalDevice("192.168.1.30", 9000);
    EXPECT_EQ(d.IP, "127.0.0.1");
    EXPECT_EQ(d.Name, "远程设备 (127.0.0.1)");
    EXPECT_EQ(d.URL, "http://127.0.0.1:9000");
  }
}

// --- JSON forms ---------------------------------------------------------------

TEST(DeviceJson, WritesTheSevenKeysInOrderAndNeverLastSeen) {
  Device d = Known("fd00::5", 8080, "online");
  d.Name = "<a&b> 设备";
  d.LastSeen = Clock::time_point(1h);
  EXPECT_EQ(EncodeDevice(d),
            R"({"id":"device-fd00::5-8080","name":"\u003ca\u0026b\u003e 设备","ip":"fd00::5","port":8080,)"
            R"("isLocal":false,"status":"online","url":"http://[fd00::5]:8080"})");
}

// Missing or null members become zero values, a null body is accepted, and whitespace before or
// text after the object is ignored. 9007199254740993 (2^53+1) survives exactly, and null inside
// urls becomes "". Missing urls are written as null, an empty array as [].
TEST(DeviceInfoJson, ReadsWhatItKnowsAndRefusesWrongTypes) {
  struct Good {
    const char* body;
    const char* written;
  };
  const Good good[] = {
      {"{}", R"({"running":false,"shared_dir":"","urls":null,"shutdown_remaining":0,"features":null})"},
      {"null", R"({"running":false,"shared_dir":"","urls":null,"shutdown_remaining":0,"features":null})"},
      {R"({"running":null,"urls":[],"features":{}})",
       R"({"running":false,"shared_dir":"","urls":[],"shutdown_remaining":0,"features":{}})"},
      {R"( {"shutdown_remaining":9007199254740993,"urls":["a",null]} trailing)",
       R"({"running":false,"shared_dir":"","urls":["a",""],"shutdown_remaining":9007199254740993,"features":null})"},
  };
  for (const auto& g : good) {
    SCOPED_TRACE(g.body);
    auto info = ReadDeviceInfo(g.body);
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(EncodeDeviceInfo(*info), g.written);
  }

  // Refused: empty or non-JSON text, a top-level array, wrong member types, a fractional
  // shutdown_remaining, and 9223372036854775808, one past the largest int64.
  const char* bad[] = {
      "",
      "not json",
      "[1,2]",
      R"({"running":1})",
      R"({"shared_dir":false})",
      R"({"urls":"http://x"})",
      R"({"urls":[1]})",
      R"({"shutdown_remaining":1.5})",
      R"({"shutdown_remaining":9223372036854775808})",
      R"({"features":{"upload":"yes"}})",
      R"({"features":[true]})",
  };
  for (const char* body : bad) {
    auto info = ReadDeviceInfo(body);
    EXPECT_FALSE(info) << body;
  }
}

// --- The background loop ------------------------------------------------------

TEST(DiscoveryLoop, BrowsesAtOnceThenOnTheTickWithoutPilingUp) {
  // Times are coarse (a second a tick) so that a thread held up by a busy
  // machine stays well inside the gaps told apart below.
  DeviceServiceOptions o;
  // Coarse one-second ticks keep the timing bounds below apart.
  o.discoveryInterval = 1000ms;
  Harness h(o);
  // The first browse outlasts two ticks; later ones end at once.
  h.browse.hold = [](size_t call) { return call == 0 ? Clock::duration(2400ms) : Clock::duration::zero(); };

  EXPECT_FALSE(h.service->IsDiscoveryRunning());
  h.service->StartBackgroundDiscovery();
  // The second call starts no second loop; maxActive staying 1 confirms it.
  h.service->StartBackgroundDiscovery();  // already on: no second loop
  EXPECT_TRUE(h.service->IsDiscoveryRunning());
  // Waits up to 15 s of real time for four browse starts.
  for (auto until = Clock::now() + 15s; h.browse.Calls() < 4 && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  h.service->Shutdown();
  EXPECT_FALSE(h.service->IsDiscoveryRunning());
  // Destroying the service ends the loop, so no browse appends to starts while it is read below
  // without the mutex.
  h.service.reset();

  std::vector<double> at;
  for (auto t : h.browse.starts) at.push_back(std::chrono::duration<double, std::milli>(t - h.browse.starts[0]).count());
  ASSERT_GE(at.size(), 4u);
  // Ticks at 1000, 2000, 3000, 4000: one missed tick runs at once when the
  // long browse ends (2400), the other is dropped; then the loop follows
  // the ticks again (3000), not a full interval after the long browse (3400).
  EXPECT_GE(at[1], 2350);
  EXPECT_LT(at[1], 2900);
  EXPECT_GE(at[2], 2950);
  EXPECT_LT(at[2], 3400);
  EXPECT_GE(at[3], 3950);
  // No two browses ever ran at once.
  EXPECT_EQ(h.browse.maxActive.load(), 1);
}

TEST(DiscoveryLoop, ShutdownReturnsAtOnceAndEndsTheBrowseInProgress) {
  Harness h;
  h.browse.hold = [](size_t) { return Clock::duration(1h); };  // open for the whole 5-second window
  h.service->StartBackgroundDiscovery();
  // Waits until the first browse is inside its window, so Shutdown has a browse to interrupt.
  for (auto until = Clock::now() + 10s; h.browse.active.load() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(h.browse.active.load(), 1);

  // Far below the five seconds a stop that waited for the browse would take.
  auto start = Clock::now();
  // Shutdown has to stop the browse through its stop token rather than wait out the window; one
  // call in total shows no new browse began after it.
  h.service->Shutdown();
  EXPECT_LT(Clock::now() - start, 500ms);
  h.service.reset();  // joins the loop
  EXPECT_LT(Clock::now() - start, 2s);
  EXPECT_EQ(h.browse.Calls(), 1u);
}

}  // namespace
}  // namespace pelmor::server
