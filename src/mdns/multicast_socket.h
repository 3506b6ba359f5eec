#pragma once
// One UDP socket of multicast DNS: bound to port 5353 on the wildcard address
// with address reuse (so it shares the port with other mDNS software and
// with our own browser), joined to the mDNS group on each interface that
// allows it, and reporting the interface each datagram arrived on.

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"
#include "mdns/interfaces.h"

namespace pelmor::mdns {

inline constexpr uint16_t kMdnsPort = 5353;
// Receive buffers hold the largest datagram UDP can carry.
inline constexpr size_t kReceiveBufferSize = 65536;

enum class Family { V4, V6 };

struct Datagram {
  std::span<const uint8_t> data;  // points into the caller's buffer
  sockaddr_storage from{};
  socklen_t fromLength = 0;
  unsigned interfaceIndex = 0;  // 0 when the system did not report it
};

class MulticastSocket {
 public:
  // Fails when the socket cannot be made or bound, or when no interface of
  // the list could join the group ("udp4: failed to join any of these
  // interfaces: eth0, wlan0").
  static Result<MulticastSocket> Open(Family family, const std::vector<NetInterface>& interfaces);

  MulticastSocket(MulticastSocket&& other) noexcept;
  MulticastSocket& operator=(MulticastSocket&& other) noexcept;
  ~MulticastSocket();

  int fd() const { return fd_; }
  Family family() const { return family_; }

  // To the group (224.0.0.251 or ff02::fb, port 5353) out of one interface.
  Status SendMulticast(std::span<const uint8_t> data, unsigned interfaceIndex) const;
  // To one address; interfaceIndex 0 lets routing choose.
  Status SendTo(std::span<const uint8_t> data, const sockaddr_storage& to, socklen_t toLength,
                unsigned interfaceIndex) const;
  // Reads one waiting datagram into buffer; fails with "would block" when none waits.
  Result<Datagram> Receive(std::vector<uint8_t>& buffer) const;

 private:
  MulticastSocket(int fd, Family family) : fd_(fd), family_(family) {}
  int fd_ = -1;
  Family family_ = Family::V4;
};

// An event a waiting thread can be woken with. Once signalled it stays
// signalled, so it wakes every present and future waiter.
class WakeEvent {
 public:
  WakeEvent();
  ~WakeEvent();
  WakeEvent(const WakeEvent&) = delete;
  WakeEvent& operator=(const WakeEvent&) = delete;
  void Signal();
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// Waits until a socket has a datagram, the event fires or timeoutMs passes
// (-1: no limit). Answers the indexes of the readable sockets; empty when the
// event fired or the time ran out (tell them apart with woken).
std::vector<size_t> WaitReadable(const std::vector<const MulticastSocket*>& sockets, const WakeEvent& wake,
                                 int timeoutMs, bool& woken);

}  // namespace pelmor::mdns
