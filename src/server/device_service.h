#pragma once
// The registry of the other servers of this system on the local network.
// Every 10 seconds a background loop browses multicast DNS for 5 seconds,
// turns each instance found into a Device, probes each one's "/api/info"
// (at most 3 seconds for all probes together) and merges the result into the
// registry, where a server no longer found stays for 120 seconds after the
// merge that last included it. The service also fetches one server's info on
// request and makes up the record that stands for this server.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "net/http_client.h"
#include "mdns/browse_entry.h"
#include "server/device.h"
#include "server/device_info.h"

namespace pelmor::server {

// One browse: it ends when stop is requested or the deadline passes and
// answers the entries in order of delivery.
using BrowseFunc = std::function<Result<std::vector<mdns::BrowseEntry>>(
    std::stop_token stop, std::chrono::steady_clock::time_point deadline)>;
using LocalIPv4sFunc = std::function<Result<std::vector<std::string>>()>;

struct DeviceServiceOptions {
  using Clock = std::chrono::steady_clock;

  // Seams for tests; empty ones take the real mDNS browse, the machine's
  // useful IPv4 addresses and the steady clock.
  BrowseFunc browse;
  LocalIPv4sFunc localIPv4s;
  std::function<Clock::time_point()> now;  // the time of merges and LastSeen

  std::chrono::milliseconds discoveryInterval{10000};
  Clock::duration deviceTTL = std::chrono::seconds(120);
  std::chrono::milliseconds browseWindow{5000};
  std::chrono::milliseconds probeWait{3000};
  http::ClientOptions client{};  // 2 seconds per request
};

// The devices of one browse, in order of delivery: the first IPv4 address
// (else the first IPv6 one) names each; entries without an address and
// later entries with an ID already seen are skipped. All start "offline".
std::vector<Device> DevicesFromEntries(const std::vector<mdns::BrowseEntry>& entries,
                                       std::chrono::steady_clock::time_point now);

class DeviceService {
 public:
  explicit DeviceService(DeviceServiceOptions options = {});
  // Stops discovery and waits for the loop and any probe still running.
  ~DeviceService();
  DeviceService(const DeviceService&) = delete;
  DeviceService& operator=(const DeviceService&) = delete;

  // Starts the loop on a thread of its own unless it is already on.
  void StartBackgroundDiscovery();
  // Turns discovery off and ends the loop's wait and any browse in progress;
  // returns at once without waiting for them.
  void Shutdown();
  bool IsDiscoveryRunning() const;

  // All registry records; runs one discovery first when the registry is empty.
  std::vector<DevicePtr> GetDevices();
  // All registry records, in no particular order.
  std::vector<DevicePtr> GetCachedDevices() const;
  // One browse, the probes, and the merge. Errors: "mDNS browse failed: <cause>".
  Result<std::vector<Device>> DiscoverDevices();
  // Whether the server answers GET <URL>/api/info with a 2xx status.
  bool CheckDeviceStatus(const Device& device) const;
  // The info of a registry device, fetched from it. Errors: "device not
  // found: <id>", "create request failed: ...", "request failed: ...",
  // "device returned status <n>", "decode response failed: ...".
  Result<DeviceInfo> GetDeviceInfo(std::string_view deviceID) const;
  // The record that stands for this server for a caller at clientIP.
  Device GetLocalDevice(std::string_view clientIP, int port) const;
  // This machine's useful IPv4 addresses (the seam the endpoints use too).
  Result<std::vector<std::string>> LocalIPv4s() const;

  // Merges one discovery's devices (sets their LastSeen to now): same IDs are
  // replaced, records last merged more than deviceTTL ago are removed, the
  // "local" ID is left alone. Called by DiscoverDevices; open for tests.
  void updateCache(std::vector<Device>& devices);

 private:
  struct ProbeBoard;
  struct Straggler;

  void backgroundDiscoveryLoop();
  void performDiscovery();
  void mdnsCancel();
  void probeAll(std::vector<Device>& devices);
  void reapStragglers(bool wait);

  DeviceServiceOptions options_;

  std::unordered_map<std::string, DevicePtr> cache;
  mutable std::shared_mutex cacheMutex;
  http::HttpClient httpClient;
  std::stop_source mdnsCtx;  // every browse window ends when this fires
  bool discoveryRunning = false;
  mutable std::shared_mutex discoveryMutex;
  const std::chrono::milliseconds discoveryInterval;
  const DeviceServiceOptions::Clock::duration deviceTTL;

  // The loop's thread and its tick wait.
  std::mutex loopMutex_;
  std::thread loopThread_;
  std::mutex tickMutex_;
  std::condition_variable_any tickWait_;
  // Probes that outlived their discovery's wait; joined later.
  std::mutex stragglersMutex_;
  std::vector<Straggler> stragglers_;
};

std::unique_ptr<DeviceService> NewDeviceService(DeviceServiceOptions options = {});

}  // namespace pelmor::server
