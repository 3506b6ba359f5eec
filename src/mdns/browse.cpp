/*
 * Looks for instances of the server's service type. It opens IPv4 and IPv6 multicast sockets on
 * the listed interfaces, sends a PTR query for kServiceName on each interface, and then reads
 * replies until the deadline, a stop request or a wake. Browser::Run turns each parsed message
 * into entries through BrowseDeliveries and hands them to a Collector. The Collector's own thread
 * drains a bounded queue into a list, which Browse returns after Finish joins that thread. Queries
 * repeat on the QueryBackoff schedule only until the first entry arrives.
 */
#include "mdns/browse.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "mdns/advertisement.h"
#include "mdns/browse_entries.h"
#include "mdns/dns_reader.h"
#include "mdns/dns_writer.h"
#include "mdns/entry_queue.h"
#include "mdns/interfaces.h"
#include "mdns/multicast_socket.h"
#include "mdns/query_backoff.h"

namespace pelmor::mdns {
namespace {

using Clock = std::chrono::steady_clock;

constexpr size_t kQueuePlaces = 10;

// The browse's end of the entry queue: a collector thread moves every entry
// into the result list.
class Collector {
 public:
  // thread_ is declared last, so it starts only after queue_, mutex_ and list_ are constructed;
  // declaring it earlier would let Run touch members that do not yet exist.
  Collector() : thread_([this] { Run(); }) {}
  // Calling Finish here joins the thread even on an early return. On a second call the thread is
  // no longer joinable and only what is left of the list is returned.
  ~Collector() { Finish(); }

  void Deliver(BrowseEntry e) { queue_.Push(std::move(e)); }

  // Closes the queue (once) and waits until every queued entry is in the list.
  std::vector<BrowseEntry> Finish() {
    queue_.Close();
    // Run ends when Pop gives nothing. Joining before taking the lock means no entry can still be
    // added to list_ while it is moved out.
    if (thread_.joinable()) thread_.join();
    std::lock_guard lock(mutex_);
    return std::move(list_);
  }

 private:
  void Run() {
    while (auto e = queue_.Pop()) {
      std::lock_guard lock(mutex_);
      list_.push_back(std::move(*e));
    }
  }

  BoundedQueue<BrowseEntry> queue_{kQueuePlaces};
  std::mutex mutex_;
  std::vector<BrowseEntry> list_;
  std::thread thread_;
};

class Browser {
 public:
  Browser(std::vector<NetInterface> interfaces, MulticastSocket v4, MulticastSocket v6)
      : interfaces_(std::move(interfaces)), v4_(std::move(v4)), v6_(std::move(v6)), random_(std::random_device{}()) {}

  Result<std::vector<uint8_t>> BuildQuery() {
    Message q;
    // A random query ID from 0 to 65535, drawn from an mt19937 seeded by random_device.
    q.header.id = static_cast<uint16_t>(std::uniform_int_distribution<int>(0, 65535)(random_));
    q.questions.push_back(Question{std::string(kServiceName), rrtype::PTR, kClassIN});
    return EncodeMessage(q);
  }

  void SendQuery(const std::vector<uint8_t>& query) {
    // Send errors are ignored, so a failure on one interface or family does not stop the query on
    // the others.
    for (const auto& iface : interfaces_) {
      (void)v4_->SendMulticast(query, iface.index);
      (void)v6_->SendMulticast(query, iface.index);
    }
  }

  // Reads until the window ends, re-querying until the first delivery.
  void Run(const std::vector<uint8_t>& query, std::stop_token stop, Clock::time_point deadline, Collector& out) {
    WakeEvent wake;
    // The stop callback signals wake, so a stop request interrupts WaitReadable instead of waiting
    // out its timeout.
    std::stop_callback onStop(stop, [&wake] { wake.Signal(); });
    QueryBackoff backoff([this] { return std::uniform_real_distribution<double>(0, 1)(random_); });
    const auto start = Clock::now();
    SendQuery(query);
    std::optional<Clock::time_point> nextQuery = start;
    BrowseDeliveries deliveries;
    std::vector<uint8_t> buffer;
    const std::vector<const MulticastSocket*> sockets = {&*v4_, &*v6_};
    for (;;) {
      auto now = Clock::now();
      if (now >= deadline || stop.stop_requested()) break;
      if (nextQuery && now >= *nextQuery) {
        SendQuery(query);
        // The backoff receives the time since start and returns the next wait, or nullopt, which
        // ends the querying.
        auto wait = backoff.Next(now - start);
        nextQuery = wait ? std::optional(now + *wait) : std::nullopt;
      }
      // Wakes for whichever comes first, the next query or the deadline; once querying has ended,
      // only the deadline counts.
      auto until = nextQuery ? std::min(*nextQuery, deadline) : deadline;
      // Rounding up keeps a short remainder from becoming 0 ms; for example, 0.4 ms left waits 1
      // ms instead of spinning.
      auto timeout = std::chrono::ceil<std::chrono::milliseconds>(until - now).count();
      bool woken = false;
      // Capped so that a far deadline cannot overflow the wait.
      auto ready = WaitReadable(sockets, wake, static_cast<int>(std::clamp<long long>(timeout, 0, 60000)), woken);
      if (woken) break;
      // Datagrams that fail to arrive or to parse are skipped without ending the browse.
      for (size_t i : ready) {
        auto datagram = sockets[i]->Receive(buffer);
        if (!datagram) continue;
        auto message = ParseMessage(datagram->data);
        if (!message) continue;
        for (auto& e : deliveries.Take(*message)) {
          out.Deliver(std::move(e));
          nextQuery.reset();  // found one: no more queries
        }
      }
    }
    // The sockets are closed when Run returns, before the collector is finished.
    v4_.reset();
    v6_.reset();
  }

 private:
  std::vector<NetInterface> interfaces_;
  std::optional<MulticastSocket> v4_;
  std::optional<MulticastSocket> v6_;
  std::mt19937 random_;
};

}  // namespace

// Each setup failure is wrapped as "create resolver", while a failure to build the query is
// wrapped as "browse services".
Result<std::vector<BrowseEntry>> Browse(std::stop_token stop, Clock::time_point deadline) {
  auto interfaces = ListMulticastInterfaces();
  if (!interfaces) return std::unexpected(interfaces.error().Wrap("create resolver"));
  auto v4 = MulticastSocket::Open(Family::V4, *interfaces);
  if (!v4) return std::unexpected(v4.error().Wrap("create resolver"));
  auto v6 = MulticastSocket::Open(Family::V6, *interfaces);
  if (!v6) return std::unexpected(v6.error().Wrap("create resolver"));
  Browser browser(std::move(*interfaces), std::move(*v4), std::move(*v6));

  Collector collector;
  auto query = browser.BuildQuery();
  if (!query) {
    // Joins the collector thread before the error is returned.
    collector.Finish();
    return std::unexpected(query.error().Wrap("browse services"));
  }
  browser.Run(*query, stop, deadline, collector);
  // Called after Run returns, so every entry delivered during the window is in the returned list.
  return collector.Finish();
}

}  // namespace pelmor::mdns
