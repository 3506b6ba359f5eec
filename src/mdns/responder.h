#pragma once
// The running responder of one advertisement: it probes twice, announces
// twice per interface, answers queries on one receiving thread per usable
// address family, and says goodbye when stopped.

#include <atomic>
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
#include "mdns/multicast_socket.h"

namespace pelmor::mdns {

class Responder {
 public:
  // Reads the host name and the interfaces, opens the sockets and starts the
  // threads; returns at once. Fails with "Missing port", "Could not
  // determine host", "Could not determine host IP addresses" or "No
  // supported interface".
  static Result<std::unique_ptr<Responder>> Start(std::string instance, int port, std::vector<std::string> text);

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
  void StartupTask();
  void Handle(const MulticastSocket& socket, const Datagram& datagram);
  // One datagram per usable family out of one interface.
  void SendOnInterface(const Message& m, unsigned interfaceIndex, std::string_view what);
  void SendOnAll(const Message& m, std::string_view what);
  // Sleeps unless stopped first; false when stopped.
  bool Pause(std::chrono::milliseconds d);
  uint32_t Random(uint32_t below);

  const Advertisement ad_;
  const std::vector<NetInterface> interfaces_;
  std::optional<MulticastSocket> v4_;
  std::optional<MulticastSocket> v6_;
  WakeEvent wake_;

  std::mutex mutex_;
  std::condition_variable stopped_cv_;
  bool stopping_ = false;
  std::mt19937 random_;  // guarded by mutex_

  std::thread startup_;
  std::vector<std::thread> receivers_;
};

}  // namespace pelmor::mdns
