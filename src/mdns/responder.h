#pragma once
// The running responder of one advertisement: it probes for its names and
// renames on a conflict (RFC 6762 sections 8 and 9), announces twice per
// interface, answers queries once the names are claimed, on one receiving
// thread per usable address family, and says goodbye when stopped. Every
// message carries only the addresses of the interface it goes out on.

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "mdns/advertisement.h"
#include "mdns/interfaces.h"
#include "mdns/multicast_limiter.h"
#include "mdns/multicast_socket.h"
#include "mdns/name_claim.h"

namespace pelmor::mdns {

class Responder {
 public:
  // Reads the host name and the interfaces, opens the sockets and starts the
  // threads; returns at once. Fails with "Missing port", "Could not
  // determine host", "Could not determine host IP addresses" or "No
  // supported interface".
  // also: further service types told under the same instance label.
  static Result<std::unique_ptr<Responder>> Start(std::string instance, int port, std::vector<std::string> text,
                                                  std::vector<AlsoService> also = {});

  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;

  // Sends the goodbye, closes the sockets and waits for the threads. Safe to
  // call more than once; returns within a moment even while announcing.
  void Stop();

 private:
  Responder(Advertisement ad, std::vector<NetInterface> interfaces, std::optional<MulticastSocket> v4,
            std::optional<MulticastSocket> v6);

  void ReceiveLoop(const MulticastSocket* socket);
  // Probes, announces and sends held-back answers, in time.
  void ScheduleTask();
  void Handle(const MulticastSocket& socket, const Datagram& datagram);
  // A response contradicts our names: while probing they are another
  // host's, and we take new ones; once claimed we probe for them again, and
  // only a defence of them then makes us give them up.
  void HandleConflict(const Conflicts& conflicts, SteadyTime now);
  // The advertisement as told on one interface: with that interface's addresses only.
  Advertisement On(const NetInterface& iface) const;
  const NetInterface* InterfaceOf(unsigned index) const;
  // One datagram per usable family out of one interface.
  void SendOnInterface(const Message& m, unsigned interfaceIndex, std::string_view what);

  const std::vector<NetInterface> interfaces_;  // those with addresses to advertise
  const OwnAddresses own_;
  std::optional<MulticastSocket> v4_;
  std::optional<MulticastSocket> v6_;
  WakeEvent wake_;

  std::mutex mutex_;  // guards everything below
  std::condition_variable changed_;
  bool stopping_ = false;
  Advertisement ad_;  // its addresses: those of every interface
  ProbeSchedule schedule_;
  MulticastLimiter limiter_;
  bool announced_ = false;  // the current names have gone out

  std::thread scheduler_;
  std::vector<std::thread> receivers_;
};

}  // namespace pelmor::mdns
