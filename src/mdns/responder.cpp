#include "mdns/responder.h"

#include <unistd.h>

#include <climits>

#include "mdns/dns_reader.h"
#include "mdns/dns_writer.h"
#include "common/process_log.h"

namespace pelmor::mdns {

Result<std::unique_ptr<Responder>> Responder::Start(std::string instance, int port, std::vector<std::string> text) {
  if (port == 0) return Fail("Missing port");
  if (port < 0 || port > 65535) return Fail("Invalid port " + std::to_string(port));
  char host[HOST_NAME_MAX + 1] = {};
  if (gethostname(host, sizeof host) != 0) return Fail("Could not determine host");

  // An interface listing that fails leaves nothing to advertise on.
  auto interfaces = ListMulticastInterfaces().value_or(std::vector<NetInterface>{});
  Advertisement ad;
  ad.instance = std::move(instance);
  ad.hostName = HostDomainName(host);
  ad.port = static_cast<uint16_t>(port);
  ad.text = std::move(text);
  ad.addresses = AdvertisedAddresses(interfaces);
  if (ad.addresses.ipv4.empty() && ad.addresses.ipv6.empty()) return Fail("Could not determine host IP addresses");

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

  std::unique_ptr<Responder> r(new Responder(std::move(ad), std::move(interfaces), std::move(v4), std::move(v6)));
  if (r->v4_) r->receivers_.emplace_back([p = r.get()] { p->ReceiveLoop(&*p->v4_); });
  if (r->v6_) r->receivers_.emplace_back([p = r.get()] { p->ReceiveLoop(&*p->v6_); });
  r->startup_ = std::thread([p = r.get()] { p->StartupTask(); });
  return r;
}

Responder::Responder(Advertisement ad, std::vector<NetInterface> interfaces, std::optional<MulticastSocket> v4,
                     std::optional<MulticastSocket> v6)
    : ad_(std::move(ad)),
      interfaces_(std::move(interfaces)),
      v4_(std::move(v4)),
      v6_(std::move(v6)),
      random_(std::random_device{}()) {}

Responder::~Responder() { Stop(); }

void Responder::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
  }
  stopped_cv_.notify_all();
  if (startup_.joinable()) startup_.join();
  SendOnAll(AnnouncementMessage(ad_, 0, 0), "goodbye");
  wake_.Signal();
  for (auto& t : receivers_) t.join();
  receivers_.clear();
  v4_.reset();
  v6_.reset();
}

uint32_t Responder::Random(uint32_t below) {
  std::lock_guard lock(mutex_);
  return std::uniform_int_distribution<uint32_t>(0, below - 1)(random_);
}

bool Responder::Pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mutex_);
  return !stopped_cv_.wait_for(lock, d, [this] { return stopping_; });
}

void Responder::StartupTask() {
  // Probing: conflicts are not looked for, the probes only tell others early.
  for (int i = 0; i < 2; ++i) {
    SendOnAll(ProbeMessage(ad_, static_cast<uint16_t>(Random(65536))), "probe");
    if (!Pause(std::chrono::milliseconds(Random(250)))) return;
  }
  auto wait = std::chrono::seconds(1);
  for (int pass = 0; pass < 2; ++pass) {
    Message m = AnnouncementMessage(ad_);
    for (const auto& iface : interfaces_) SendOnInterface(m, iface.index, "announcement");
    if (!Pause(wait)) return;
    wait *= 2;
  }
}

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

void Responder::SendOnAll(const Message& m, std::string_view what) {
  auto bytes = EncodeMessage(m);
  if (!bytes) {
    LogLine("mdns: failed to build " + std::string(what) + ": " + bytes.error().message());
    return;
  }
  for (const auto& iface : interfaces_) {
    if (v4_) (void)v4_->SendMulticast(*bytes, iface.index);
    if (v6_) (void)v6_->SendMulticast(*bytes, iface.index);
  }
}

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

void Responder::Handle(const MulticastSocket& socket, const Datagram& datagram) {
  auto query = ParseMessage(datagram.data);
  if (!query) return;
  for (const auto& reply : AnswerQuery(ad_, *query)) {
    if (reply.unicast) {
      auto bytes = EncodeMessage(reply.message);
      if (bytes) (void)socket.SendTo(*bytes, datagram.from, datagram.fromLength, datagram.interfaceIndex);
    } else if (datagram.interfaceIndex != 0) {
      SendOnInterface(reply.message, datagram.interfaceIndex, "response");
    } else {
      SendOnAll(reply.message, "response");
    }
  }
}

}  // namespace pelmor::mdns
