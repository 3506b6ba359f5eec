/*
 * Builds and runs a Responder. Start checks the port, reads the host name and interfaces, and
 * opens a socket per family; it then starts one receive thread per open socket and one scheduler
 * thread. The scheduler thread drives the probe schedule and the answers the limiter held back,
 * sleeping on changed_. Receive threads parse datagrams and, under mutex_, detect conflicts, judge
 * rival probes, defend claimed names and answer queries. Stop ends the scheduler first, sends
 * goodbyes if the names were announced, then wakes and joins the receivers before closing the
 * sockets.
 */
#include "mdns/responder.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "common/process_log.h"
#include "mdns/dns_reader.h"
#include "mdns/dns_writer.h"

namespace pelmor::mdns {
namespace {

using Clock = std::chrono::steady_clock;

// Uses a fresh generator seeded from random_device on each call; the draw covers 0 to 249 ms
// inclusive.
std::chrono::milliseconds RandomProbeDelay() {
  std::mt19937 random(std::random_device{}());
  return std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 249)(random));
}

}  // namespace

Result<std::unique_ptr<Responder>> Responder::Start(std::string instance, int port, std::vector<std::string> text,
                                                    std::vector<AlsoService> also) {
  // Zero is told apart from other out-of-range values so the caller sees "Missing port"; 65535 is
  // the largest value that fits the uint16_t below.
  if (port == 0) return Fail("Missing port");
  if (port < 0 || port > 65535) return Fail("Invalid port " + std::to_string(port));
  // Room for HOST_NAME_MAX characters and a terminator, zero-filled beforehand.
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host) != 0) return Fail("Could not determine host");

  // An interface listing that fails leaves nothing to advertise on.
  auto interfaces = ListMulticastInterfaces().value_or(std::vector<NetInterface>{});
  Advertisement ad;
  ad.instance = std::move(instance);
  ad.hostName = HostDomainName(host);
  ad.port = static_cast<uint16_t>(port);
  ad.text = std::move(text);
  ad.also = std::move(also);
  // The addresses of every usable interface; On narrows them to one interface when a message is
  // built.
  ad.addresses = AdvertisedAddresses(interfaces);
  if (ad.addresses.ipv4.empty() && ad.addresses.ipv6.empty()) return Fail("Could not determine host IP addresses");

  // Each family is optional, so an IPv4-only or IPv6-only host still runs with the other socket
  // absent; Start fails only when both are missing.
  std::optional<MulticastSocket> v4, v6;
  if (auto s = MulticastSocket::Open(Family::V4, interfaces)) {
    v4 = std::move(*s);
  } else {
    LogLine("mdns: no usable IPv4 interface: " + s.error().message());
  }
  if (auto s = MulticastSocket::Open(Family::V6, interfaces)) {
    v6 = std::move(*s);
  } else {
    LogLine("mdns: no usable IPv6 interface: " + s.error().message());
  }
  if (!v4 && !v6) return Fail("No supported interface");

  // The constructor is private, so make_unique cannot reach it.
  std::unique_ptr<Responder> r(new Responder(std::move(ad), std::move(interfaces), std::move(v4), std::move(v6)));
  // Each thread gets the raw pointer; all of them must be joined before the Responder goes away,
  // and Stop, called by the destructor, does that.
  if (r->v4_) r->receivers_.emplace_back([p = r.get()] { p->ReceiveLoop(&*p->v4_); });
  if (r->v6_) r->receivers_.emplace_back([p = r.get()] { p->ReceiveLoop(&*p->v6_); });
  // The scheduler starts last; the constructor has already set schedule_ with a random delay
  // before the first probe.
  r->scheduler_ = std::thread([p = r.get()] { p->ScheduleTask(); });
  return r;
}

namespace {

// An interface without an address to give would advertise a host that cannot be reached there.
std::vector<NetInterface> WithAddresses(std::vector<NetInterface> interfaces) {
  // Each interface is passed to AdvertisedAddresses on its own; one that yields neither family is
  // dropped.
  std::erase_if(interfaces, [](const NetInterface& i) {
    auto a = AdvertisedAddresses({i});
    return a.ipv4.empty() && a.ipv6.empty();
  });
  return interfaces;
}

}  // namespace

// Members initialise in declaration order, so interfaces_ is filtered before own_ is built from
// it.
Responder::Responder(Advertisement ad, std::vector<NetInterface> interfaces, std::optional<MulticastSocket> v4,
                     std::optional<MulticastSocket> v6)
    : interfaces_(WithAddresses(std::move(interfaces))),
      own_(AllAddresses(interfaces_)),
      v4_(std::move(v4)),
      v6_(std::move(v6)),
      ad_(std::move(ad)),
      schedule_(Clock::now(), RandomProbeDelay()) {}

Responder::~Responder() { Stop(); }

void Responder::Stop() {
  {
    std::lock_guard lock(mutex_);
    // stopping_ makes a second call return at once; ScheduleTask's loop and Handle check the same
    // flag.
    if (stopping_) return;
    stopping_ = true;
  }
  // Wakes the scheduler from its wait so it sees stopping_ and leaves; joining it before the
  // goodbye keeps any announcement from following the goodbye.
  changed_.notify_all();
  if (scheduler_.joinable()) scheduler_.join();
  {
    std::lock_guard lock(mutex_);
    // Names still being probed were never told, and may be another host's.
    if (announced_) {
      for (const auto& iface : interfaces_) SendOnInterface(AnnouncementMessage(On(iface), 0, 0), iface.index, "goodbye");
    }
  }
  // Receivers block in WaitReadable on wake_; signalling it makes each loop return, so the threads
  // can be joined and the sockets closed.
  wake_.Signal();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  v4_.reset();
  v6_.reset();
}

Advertisement Responder::On(const NetInterface& iface) const { return ForInterface(ad_, iface); }

// Linear search by interface index; null means the index is not in the filtered list.
const NetInterface* Responder::InterfaceOf(unsigned index) const {
  auto it = std::find_if(interfaces_.begin(), interfaces_.end(), [&](const NetInterface& i) { return i.index == index; });
  return it == interfaces_.end() ? nullptr : &*it;
}

// Holds mutex_ except while waiting on changed_, so receivers change the schedule only between
// passes.
void Responder::ScheduleTask() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    auto now = Clock::now();
    // On every pass, held answers whose time has come go out before the schedule is consulted.
    for (const auto& due : limiter_.TakeDue(now)) SendOnInterface(due.message, due.interfaceIndex, "response");
    auto step = schedule_.Next(now);
    if (step.action == ProbeSchedule::Action::Probe) {
      for (const auto& iface : interfaces_) SendOnInterface(ProbeMessage(On(iface)), iface.index, "probe");
      // After a probe or announcement the loop asks again at once, since the next step may already
      // be due.
      continue;
    }
    if (step.action == ProbeSchedule::Action::Announce) {
      for (const auto& iface : interfaces_) {
        Message m = AnnouncementMessage(On(iface));
        SendOnInterface(m, iface.index, "announcement");
        limiter_.Note(m, iface.index, now);
      }
      // Set by the first announcement of the current names; Stop sends goodbyes only when it is
      // set.
      announced_ = true;
      continue;
    }
    auto until = step.at;
    if (auto due = limiter_.NextDue()) until = std::min(until, *due);
    // A max step time with no held answer means nothing is due, so the wait has no deadline and
    // lasts until a receiver or Stop notifies.
    if (until == SteadyTime::max()) {
      changed_.wait(lock);
    } else {
      changed_.wait_until(lock, until);
    }
  }
}

// Encodes once and sends the same bytes on both sockets; an encoding failure is logged and the
// message dropped.
void Responder::SendOnInterface(const Message& m, unsigned interfaceIndex, std::string_view what) {
  auto bytes = EncodeMessage(m);
  if (!bytes) {
    LogLine("mdns: failed to build " + std::string(what) + ": " + bytes.error().message());
    return;
  }
  // Interfaces where the group could not be joined fail here; that is expected.
  if (v4_) (void)v4_->SendMulticast(*bytes, interfaceIndex);
  if (v6_) (void)v6_->SendMulticast(*bytes, interfaceIndex);
}

// The buffer is reused for every datagram. Only the wake event ends the loop; an empty wait result
// or a failed receive is skipped.
void Responder::ReceiveLoop(const MulticastSocket* socket) {
  std::vector<uint8_t> buffer;
  for (;;) {
    bool woken = false;
    auto ready = WaitReadable({socket}, wake_, -1, woken);
    if (woken) return;
    if (ready.empty()) continue;
    auto datagram = socket->Receive(buffer);
    if (!datagram) continue;
    Handle(*socket, *datagram);
  }
}

// Runs from Handle with mutex_ held.
void Responder::HandleConflict(const Conflicts& conflicts, SteadyTime now) {
  if (schedule_.Claimed()) {
    // Two hosts that claimed one name unawares each see the other's records;
    // were both to give it up, neither would keep it. Probing again lets the
    // tie-break pick one of them.
    LogLine("📡 mDNS records contradicted: probing for " + ad_.instanceFullName() + " on " + ad_.hostName +
            " again");
    announced_ = false;
    schedule_.Conflict(now);
    changed_.notify_all();
    return;
  }
  // No goodbye for the old names: its PTR would also withdraw the other
  // host's instance from caches; the winner's cache-flush records clear ours.
  std::string was = ad_.instanceFullName() + " on " + ad_.hostName;
  // Only the names the conflict covers change, as in "studio-8080" becoming "studio-8080 (2)".
  if (conflicts.instance) ad_.instance = NextInstanceName(ad_.instance);
  if (conflicts.host) ad_.hostName = NextHostName(ad_.hostName);
  LogLine("📡 mDNS name conflict: " + was + " is taken; probing for " + ad_.instanceFullName() + " on " +
          ad_.hostName);
  // Clearing announced_ keeps Stop from sending goodbyes for names that are not yet claimed again.
  announced_ = false;
  schedule_.Conflict(now);
  changed_.notify_all();
}

void Responder::Handle(const MulticastSocket& socket, const Datagram& datagram) {
  // Parsing happens before the lock is taken, so malformed datagrams never hold up the scheduler.
  auto message = ParseMessage(datagram.data);
  if (!message) return;
  std::lock_guard lock(mutex_);
  // A datagram arriving during Stop is dropped, so nothing new is sent or scheduled.
  if (stopping_) return;
  const NetInterface* iface = InterfaceOf(datagram.interfaceIndex);
  if (iface == nullptr) return;  // not an interface we advertise on
  const auto now = Clock::now();

  if (message->header.response) {
    // Responses are checked against ad_, which carries the addresses of every interface.
    if (auto c = FindConflicts(ad_, *message, own_); c.any()) HandleConflict(c, now);
    return;
  }
  // Queries and probes are judged with the arriving interface's addresses only.
  const Advertisement here = On(*iface);
  // A query with authority records is treated as a probe.
  if (!message->authorities.empty()) {
    auto verdict = JudgeProbe(here, *message, own_);
    // While probing, only a lost tie-break changes anything; a win or Same needs no action.
    if (schedule_.Probing()) {
      // Two hosts probing for one name at once: the lesser records wait a second and try again.
      if (verdict.lost()) {
        schedule_.LostTieBreak(now);
        changed_.notify_all();
      }
    } else if (verdict.differs()) {
      Message defence = DefenceMessage(here, *message);
      if (defence.answers.empty()) return;
      if (auto m = limiter_.Admit(defence, iface->index, now, kDefenceGap)) SendOnInterface(*m, iface->index, "defence");
    }
    return;
  }
  // Until the names are claimed they may be another host's: nothing is answered.
  if (schedule_.Probing()) return;
  // A query that the limiter reports as repeated on this interface gets no answer.
  if (limiter_.RepeatedQuery(datagram.data, iface->index, now)) return;
  bool held = false;
  for (const auto& reply : AnswerQuery(here, *message)) {
    // Unicast replies go straight back to the sender through the receiving socket, bypassing the
    // limiter.
    if (reply.unicast) {
      auto bytes = EncodeMessage(reply.message);
      if (bytes) (void)socket.SendTo(*bytes, datagram.from, datagram.fromLength, datagram.interfaceIndex);
    } else if (auto m = limiter_.Admit(reply.message, iface->index, now)) {
      SendOnInterface(*m, iface->index, "response");
      // The limiter may pass fewer answers than the reply had; the rest count as held.
      held = held || m->answers.size() != reply.message.answers.size();
    } else {
      held = true;
    }
  }
  // Held answers wake the scheduler so that its next wait covers the time they fall due.
  if (held) changed_.notify_all();
}

}  // namespace pelmor::mdns
