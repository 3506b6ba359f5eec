/*
 * Finds other servers on the LAN by mDNS browsing, marks each one online when its /api/info
 * answers 2xx, and keeps the results in a cache of shared immutable records with a time to live. A
 * background thread runs one discovery per interval until Shutdown requests stop on mdnsCtx, whose
 * token also cancels browsing. Probes run on one thread each and are waited for at most probeWait.
 * Threads still running after that are kept as stragglers and joined on a later discovery or in
 * the destructor. Readers take the cache under a shared lock and receive DevicePtr copies.
 */
#include "server/device_service.h"

#include <unordered_set>

#include "common/ip_address.h"
#include "mdns/browse.h"
#include "mdns/local_ips.h"

namespace pelmor::server {

using Clock = DeviceServiceOptions::Clock;

// The status writes of one discovery's probes. A probe that ends after the
// discovery stopped waiting finds the board closed and changes nothing.
struct DeviceService::ProbeBoard {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<bool> online;
  std::vector<bool> done;
  // The number of probes not yet done; probeAll's wait ends when it reaches zero.
  size_t pending = 0;
  // Set under mutex when probeAll stops waiting. A probe that ends after that still marks itself
  // done but never sets online.
  bool closed = false;
};

// A probe thread that outlived the wait. It is kept with its board so reapStragglers can check its
// done flag before joining it.
struct DeviceService::Straggler {
  std::thread thread;
  std::shared_ptr<ProbeBoard> board;
  size_t index = 0;
};

// An IPv4 address is preferred over IPv6, and an entry with neither is skipped. Every device
// starts offline until it is probed.
std::vector<Device> DevicesFromEntries(const std::vector<mdns::BrowseEntry>& entries, Clock::time_point now) {
  std::vector<Device> devices;
  std::unordered_set<std::string> seen;
  for (const auto& e : entries) {
    std::string ip;
    if (!e.IPv4Addresses.empty()) {
      ip = e.IPv4Addresses.front().to_string();
    } else if (!e.IPv6Addresses.empty()) {
      ip = e.IPv6Addresses.front().to_string();
    } else {
      continue;
    }
    std::string id = "device-" + ip + "-" + std::to_string(e.Port);
    if (!seen.insert(id).second) continue;  // the first entry with this address and port wins
    Device d;
    d.ID = std::move(id);
    d.Name = e.InstanceName;
    d.IP = ip;
    d.Port = e.Port;
    d.IsLocal = false;
    d.Status = std::string(kStatusOffline);
    d.URL = DeviceURL(ip, e.Port);
    d.LastSeen = now;
    devices.push_back(std::move(d));
  }
  return devices;
}

DeviceService::DeviceService(DeviceServiceOptions options)
    : options_(std::move(options)),
      httpClient(options_.client),
      discoveryInterval(options_.discoveryInterval),
      deviceTTL(options_.deviceTTL) {
  // Any hook left empty in the options falls back to the real mDNS browse, the real local address
  // lookup or the steady clock.
  if (!options_.browse) options_.browse = mdns::Browse;
  if (!options_.localIPv4s) options_.localIPv4s = [] { return mdns::GetLocalIPv4s(); };
  if (!options_.now) options_.now = [] { return Clock::now(); };
}

// Stop is requested first so the loop's wait and any browse return. The loop is then joined and
// every straggler is waited for, since their probes capture this.
DeviceService::~DeviceService() {
  Shutdown();
  {
    std::lock_guard lock(loopMutex_);
    if (loopThread_.joinable()) loopThread_.join();
  }
  reapStragglers(true);
}

std::unique_ptr<DeviceService> NewDeviceService(DeviceServiceOptions options) {
  return std::make_unique<DeviceService>(std::move(options));
}

void DeviceService::StartBackgroundDiscovery() {
  {
    std::unique_lock lock(discoveryMutex);
    if (discoveryRunning) return;
    discoveryRunning = true;
  }
  std::lock_guard lock(loopMutex_);
  // One loop per service: a service that was shut down stays stopped.
  if (loopThread_.joinable() || mdnsCtx.stop_requested()) return;
  loopThread_ = std::thread([this] { backgroundDiscoveryLoop(); });
}

void DeviceService::Shutdown() {
  {
    std::unique_lock lock(discoveryMutex);
    discoveryRunning = false;
  }
  mdnsCancel();
}

void DeviceService::mdnsCancel() { mdnsCtx.request_stop(); }

bool DeviceService::IsDiscoveryRunning() const {
  std::shared_lock lock(discoveryMutex);
  return discoveryRunning;
}

void DeviceService::backgroundDiscoveryLoop() {
  std::stop_token stop = mdnsCtx.get_token();
  // A ticker that keeps its phase and holds at most one missed tick: after a
  // discovery that outlasted ticks, the next one starts at once, and the loop
  // then waits for the following tick.
  const Clock::time_point start = Clock::now();
  Clock::time_point nextTick = start + discoveryInterval;
  while (!stop.stop_requested()) {
    performDiscovery();
    {
      std::unique_lock lock(tickMutex_);
      // The predicate is always false, so the wait ends only at nextTick or when stop is
      // requested; the overload taking a stop_token wakes as soon as stop is requested.
      tickWait_.wait_until(lock, stop, nextTick, [] { return false; });
    }
    if (stop.stop_requested()) break;
    // With a 30 s interval, suppose a discovery runs from 30 s to 75 s. The wait for nextTick 60
    // returns at once, periods is 2 and nextTick becomes 90, so the next discovery starts at 75
    // and the loop then waits for 90.
    auto periods = (Clock::now() - start) / discoveryInterval;
    nextTick = start + (periods + 1) * discoveryInterval;
  }
}

void DeviceService::performDiscovery() {
  {
    std::shared_lock lock(discoveryMutex);
    if (!discoveryRunning) return;
  }
  (void)DiscoverDevices();
}

Result<std::vector<Device>> DeviceService::DiscoverDevices() {
  // Browsing ends at browseWindow from now, or earlier when stop is requested.
  auto entries = options_.browse(mdnsCtx.get_token(), Clock::now() + options_.browseWindow);
  if (!entries) return std::unexpected(entries.error().Wrap("mDNS browse failed"));
  std::vector<Device> devices = DevicesFromEntries(*entries, options_.now());
  // An empty list skips probing, but updateCache still runs so that expired entries are dropped. A
  // failed browse returns before this point and leaves the cache as it was.
  if (!devices.empty()) probeAll(devices);
  updateCache(devices);
  return devices;
}

void DeviceService::probeAll(std::vector<Device>& devices) {
  // Stragglers from earlier discoveries that have since finished are joined first, so they do not
  // pile up.
  reapStragglers(false);
  auto board = std::make_shared<ProbeBoard>();
  board->online.assign(devices.size(), false);
  board->done.assign(devices.size(), false);
  board->pending = devices.size();

  std::vector<std::thread> threads(devices.size());
  for (size_t i = 0; i < devices.size(); ++i) {
    // Each probe holds its own copy of the device and a shared pointer to the board, so both stay
    // valid if probeAll returns before the probe ends.
    auto probe = [this, board, i, device = devices[i]] {
      bool ok = CheckDeviceStatus(device);
      std::lock_guard lock(board->mutex);
      if (ok && !board->closed) board->online[i] = true;
      board->done[i] = true;
      --board->pending;
      board->changed.notify_all();
    };
    try {
      threads[i] = std::thread(std::move(probe));
    } catch (const std::system_error&) {
      // No thread for this probe: the device stays offline.
      std::lock_guard lock(board->mutex);
      // A probe whose thread could not start counts as done at once, so the wait does not hold for
      // it. Its thread stays unjoinable and is skipped below.
      board->done[i] = true;
      --board->pending;
    }
  }

  std::vector<bool> online, done;
  {
    std::unique_lock lock(board->mutex);
    // Waits until every probe is done or probeWait has passed, whichever comes first.
    board->changed.wait_until(lock, Clock::now() + options_.probeWait, [&] { return board->pending == 0; });
    // Closing the board and copying its flags under the same lock fixes the results: a probe that
    // ends later cannot turn a device online.
    board->closed = true;
    online = board->online;
    done = board->done;
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    if (online[i]) devices[i].Status = std::string(kStatusOnline);
    if (!threads[i].joinable()) continue;
    // A finished probe is joined now. One still running is moved to the straggler list together
    // with its board and index.
    if (done[i]) {
      threads[i].join();
    } else {
      std::lock_guard lock(stragglersMutex_);
      stragglers_.push_back(Straggler{std::move(threads[i]), board, i});
    }
  }
}

// With wait false, only threads whose done flag is set are joined. With wait true, as in the
// destructor, all are joined, blocking on probes still running. The joins happen after
// stragglersMutex_ is released.
void DeviceService::reapStragglers(bool wait) {
  std::vector<Straggler> finished;
  {
    std::lock_guard lock(stragglersMutex_);
    for (auto it = stragglers_.begin(); it != stragglers_.end();) {
      bool over;
      {
        std::lock_guard boardLock(it->board->mutex);
        over = it->board->done[it->index];
      }
      if (wait || over) {
        finished.push_back(std::move(*it));
        it = stragglers_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : finished) s.thread.join();
}

// Devices seen this round replace or join the cache with LastSeen set to now. A cached device not
// seen stays until it is older than deviceTTL: with a 5-minute TTL, one last seen 6 minutes ago is
// erased. The "local" record is never replaced or added here.
void DeviceService::updateCache(std::vector<Device>& devices) {
  std::unique_lock lock(cacheMutex);
  const Clock::time_point now = options_.now();
  std::unordered_map<std::string, DevicePtr> fresh;
  for (auto& d : devices) {
    d.LastSeen = now;
    // Each record is a new immutable copy, so a reader holding an older DevicePtr keeps the older
    // state.
    fresh[d.ID] = std::make_shared<const Device>(d);
  }
  for (auto it = cache.begin(); it != cache.end();) {
    if (it->first == kLocalDeviceID) {
      ++it;
    } else if (auto f = fresh.find(it->first); f != fresh.end()) {
      it->second = f->second;
      ++it;
    } else if (now - it->second->LastSeen > deviceTTL) {
      it = cache.erase(it);
    } else {
      ++it;
    }
  }
  for (auto& [id, d] : fresh) {
    if (id != kLocalDeviceID) cache.try_emplace(id, d);
  }
}

std::vector<DevicePtr> DeviceService::GetCachedDevices() const {
  std::shared_lock lock(cacheMutex);
  std::vector<DevicePtr> out;
  out.reserve(cache.size());
  for (const auto& [id, d] : cache) out.push_back(d);
  return out;
}

std::vector<DevicePtr> DeviceService::GetDevices() {
  bool empty;
  {
    std::shared_lock lock(cacheMutex);
    empty = cache.empty();
  }
  // An empty cache triggers one discovery on the caller's thread, so the call may block for the
  // browse window plus the probe wait. A failed browse leaves the cache empty and an empty list is
  // returned.
  if (empty) (void)DiscoverDevices();
  return GetCachedDevices();
}

bool DeviceService::CheckDeviceStatus(const Device& device) const {
  auto url = http::ParseClientURL(device.URL + "/api/info");
  if (!url) return false;
  auto resp = httpClient.GetStatus(*url);
  // Any 2xx status counts as online; an unparsable URL or a failed request counts as offline.
  return resp && resp->status >= 200 && resp->status <= 299;
}

Result<DeviceInfo> DeviceService::GetDeviceInfo(std::string_view deviceID) const {
  DevicePtr device;
  {
    std::shared_lock lock(cacheMutex);
    // The record is copied out under the lock, so the request below runs without holding it.
    if (auto it = cache.find(std::string(deviceID)); it != cache.end()) device = it->second;
  }
  if (!device) return Fail("device not found: " + std::string(deviceID));

  auto url = http::ParseClientURL(device->URL + "/api/info");
  if (!url) return std::unexpected(url.error().Wrap("create request failed"));
  auto resp = httpClient.Get(*url);
  if (!resp) return std::unexpected(resp.error().Wrap("request failed"));
  // Only 200 is accepted here, which is stricter than the 2xx range CheckDeviceStatus allows.
  if (resp->status != 200) return Fail("device returned status " + std::to_string(resp->status));
  auto info = ReadDeviceInfo(resp->body);
  if (!info) return std::unexpected(info.error().Wrap("decode response failed"));
  return info;
}

Result<std::vector<std::string>> DeviceService::LocalIPv4s() const { return options_.localIPv4s(); }

Device DeviceService::GetLocalDevice(std::string_view clientIP, int port) const {
  std::string primary = "127.0.0.1";
  if (auto ips = options_.localIPv4s(); ips && !ips->empty()) primary = ips->front();
  auto caller = ParseIP(clientIP);
  bool isLocal = caller && caller->IsLoopback();

  Device d;
  d.ID = std::string(kLocalDeviceID);
  d.Name = isLocal ? "Local Device" : "远程设备 (" + primary + ")";
  d.IP = primary;
  d.Port = port;
  d.IsLocal = isLocal;
  d.Status = std::string(kStatusOnline);
  d.URL = DeviceURL(primary, port);
  return d;
}

}  // namespace pelmor::server
