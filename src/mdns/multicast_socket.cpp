/*
 * Wraps the UDP sockets used for multicast DNS, one per address family. Open creates a
 * non-blocking socket, sets address reuse and multicast options, binds the wildcard address on
 * port 5353 and joins the group on each given interface. SendMulticast fills in the group address
 * and calls SendTo, which attaches the outgoing interface to the datagram as packet info. Receive
 * reads one datagram and recovers its arrival interface from the packet info the socket was told
 * to deliver. WakeEvent wraps an eventfd, and WaitReadable polls it together with the sockets so a
 * waiting loop can be woken. A MulticastSocket owns its descriptor: moving it transfers the
 * descriptor and leaves -1 behind.
 */
#include "mdns/multicast_socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace pelmor::mdns {
namespace {

const char* Tag(Family f) { return f == Family::V4 ? "udp4" : "udp6"; }

// The kind comes from errno, so callers can tell cases such as would-block apart.
Error SysError(Family f, std::string_view op, int err) {
  return Error(std::string(Tag(f)) + ": " + std::string(op) + ": " + Error::ErrnoText(err), Error::KindOf(err));
}

sockaddr_in GroupV4() {
  // The address is zeroed first, with the port in network byte order.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(kMdnsPort);
  inet_pton(AF_INET, "224.0.0.251", &a.sin_addr);
  return a;
}

sockaddr_in6 GroupV6() {
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(kMdnsPort);
  inet_pton(AF_INET6, "ff02::fb", &a.sin6_addr);
  return a;
}

template <class T>
bool SetOpt(int fd, int level, int name, const T& value) {
  // sizeof value fits both int options and request structs; a literal such as 255 makes T an int.
  return setsockopt(fd, level, name, &value, sizeof value) == 0;
}

}  // namespace

Result<MulticastSocket> MulticastSocket::Open(Family family, const std::vector<NetInterface>& interfaces) {
  int domain = family == Family::V4 ? AF_INET : AF_INET6;
  // Non-blocking, so Receive returns an error instead of waiting; WaitReadable does the waiting.
  int fd = socket(domain, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return std::unexpected(SysError(family, "socket", errno));
  // The socket object exists before any check, so its destructor closes fd on every early return
  // below.
  MulticastSocket sock(fd, family);
  int one = 1;
  // Both reuse options must succeed so that other sockets on this host can bind port 5353 as well.
  if (!SetOpt(fd, SOL_SOCKET, SO_REUSEADDR, one) || !SetOpt(fd, SOL_SOCKET, SO_REUSEPORT, one)) {
    return std::unexpected(SysError(family, "setsockopt reuse", errno));
  }
  int bound;
  if (family == Family::V4) {
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(kMdnsPort);
    any.sin_addr.s_addr = htonl(INADDR_ANY);
    // Packet info lets Receive learn the arrival interface; hop limit 255 is what mDNS uses;
    // loopback lets other sockets on this host hear what is sent.
    SetOpt(fd, IPPROTO_IP, IP_PKTINFO, one);
    SetOpt(fd, IPPROTO_IP, IP_MULTICAST_TTL, 255);
    SetOpt(fd, IPPROTO_IP, IP_MULTICAST_LOOP, one);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  } else {
    sockaddr_in6 any{};
    any.sin6_family = AF_INET6;
    any.sin6_port = htons(kMdnsPort);
    any.sin6_addr = in6addr_any;
    // IPv6-only, so the v6 socket does not also take IPv4 traffic that the v4 socket on the same
    // port handles.
    SetOpt(fd, IPPROTO_IPV6, IPV6_V6ONLY, one);
    SetOpt(fd, IPPROTO_IPV6, IPV6_RECVPKTINFO, one);
    SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_HOPS, 255);
    SetOpt(fd, IPPROTO_IPV6, IPV6_MULTICAST_LOOP, one);
    bound = bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any);
  }
  if (bound != 0) return std::unexpected(SysError(family, "bind port 5353", errno));

  // Failed joins are tolerated; names collects every interface tried, for the error message.
  size_t joined = 0;
  std::string names;
  for (const auto& iface : interfaces) {
    bool ok;
    if (family == Family::V4) {
      ip_mreqn req{};
      req.imr_multiaddr = GroupV4().sin_addr;
      // The interface is chosen by index, not by one of its addresses.
      req.imr_ifindex = static_cast<int>(iface.index);
      ok = SetOpt(fd, IPPROTO_IP, IP_ADD_MEMBERSHIP, req);
    } else {
      ipv6_mreq req{};
      req.ipv6mr_multiaddr = GroupV6().sin6_addr;
      req.ipv6mr_interface = iface.index;
      ok = SetOpt(fd, IPPROTO_IPV6, IPV6_JOIN_GROUP, req);
    }
    if (ok) ++joined;
    names += (names.empty() ? "" : ", ") + iface.name;
  }
  // Fails only when no interface joined; an empty list reports "(none)".
  if (joined == 0) {
    return Fail(std::string(Tag(family)) + ": failed to join any of these interfaces: " +
                (names.empty() ? std::string("(none)") : names));
  }
  return sock;
}

MulticastSocket::MulticastSocket(MulticastSocket&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), family_(other.family_) {}

MulticastSocket& MulticastSocket::operator=(MulticastSocket&& other) noexcept {
  if (this != &other) {
    // Any descriptor already held is closed before the new one is taken over.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    family_ = other.family_;
  }
  return *this;
}

MulticastSocket::~MulticastSocket() {
  if (fd_ >= 0) close(fd_);
}

Status MulticastSocket::SendMulticast(std::span<const uint8_t> data, unsigned interfaceIndex) const {
  if (family_ == Family::V4) {
    sockaddr_in to = GroupV4();
    sockaddr_storage s{};
    // SendTo takes a sockaddr_storage, so the group address is copied into one and its real length
    // is passed along.
    std::memcpy(&s, &to, sizeof to);
    return SendTo(data, s, sizeof to, interfaceIndex);
  }
  sockaddr_in6 to = GroupV6();
  sockaddr_storage s{};
  std::memcpy(&s, &to, sizeof to);
  return SendTo(data, s, sizeof to, interfaceIndex);
}

Status MulticastSocket::SendTo(std::span<const uint8_t> data, const sockaddr_storage& to, socklen_t toLength,
                               unsigned interfaceIndex) const {
  // iovec and msghdr have non-const fields; sendmsg only reads these buffers.
  iovec iov{const_cast<uint8_t*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_name = const_cast<sockaddr_storage*>(&to);
  msg.msg_namelen = toLength;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  // The outgoing interface goes with each datagram rather than as socket
  // state, so threads sending on one socket do not disturb each other.
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in6_pktinfo))] = {};
  // With index 0, no control data is attached and the system picks the interface.
  if (interfaceIndex != 0) {
    msg.msg_control = control;
    cmsghdr* c;
    if (family_ == Family::V4) {
      // msg_controllen must be set first, because CMSG_FIRSTHDR returns null when it is smaller
      // than a header.
      msg.msg_controllen = CMSG_SPACE(sizeof(in_pktinfo));
      c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IP;
      c->cmsg_type = IP_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
      in_pktinfo info{};
      info.ipi_ifindex = static_cast<int>(interfaceIndex);
      // memcpy is used because CMSG_DATA need not be aligned for the struct.
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    } else {
      msg.msg_controllen = CMSG_SPACE(sizeof(in6_pktinfo));
      c = CMSG_FIRSTHDR(&msg);
      c->cmsg_level = IPPROTO_IPV6;
      c->cmsg_type = IPV6_PKTINFO;
      c->cmsg_len = CMSG_LEN(sizeof(in6_pktinfo));
      in6_pktinfo info{};
      info.ipi6_ifindex = interfaceIndex;
      std::memcpy(CMSG_DATA(c), &info, sizeof info);
    }
  }
  for (;;) {
    if (sendmsg(fd_, &msg, MSG_NOSIGNAL) >= 0) return {};
    // A send interrupted by a signal is retried; any other error is returned.
    if (errno == EINTR) continue;
    char ifname[IF_NAMESIZE] = "?";
    // The name is only for the message; "?" stays when the index is 0 or the lookup fails.
    if (interfaceIndex != 0) if_indextoname(interfaceIndex, ifname);
    return std::unexpected(SysError(family_, std::string("send on ") + ifname, errno));
  }
}

Result<Datagram> MulticastSocket::Receive(std::vector<uint8_t>& buffer) const {
  // The buffer is sized to 64 KiB on each call. The returned data points into it, so it is valid
  // only until the buffer is reused.
  buffer.resize(kReceiveBufferSize);
  Datagram d;
  iovec iov{buffer.data(), buffer.size()};
  alignas(cmsghdr) char control[256];
  msghdr msg{};
  msg.msg_name = &d.from;
  // On return, msg_namelen holds the sender address's actual length.
  msg.msg_namelen = sizeof d.from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t n;
  do {
    n = recvmsg(fd_, &msg, 0);
  } while (n < 0 && errno == EINTR);
  // With nothing waiting, the non-blocking socket fails here with EAGAIN.
  if (n < 0) return std::unexpected(SysError(family_, "receive", errno));
  d.data = std::span<const uint8_t>(buffer.data(), static_cast<size_t>(n));
  d.fromLength = msg.msg_namelen;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO) {
      in_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      // interfaceIndex stays 0 when no packet info arrived.
      d.interfaceIndex = static_cast<unsigned>(info.ipi_ifindex);
    } else if (c->cmsg_level == IPPROTO_IPV6 && c->cmsg_type == IPV6_PKTINFO) {
      in6_pktinfo info;
      std::memcpy(&info, CMSG_DATA(c), sizeof info);
      d.interfaceIndex = info.ipi6_ifindex;
    }
  }
  return d;
}

// The fd is -1 if eventfd fails.
WakeEvent::WakeEvent() : fd_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

WakeEvent::~WakeEvent() {
  if (fd_ >= 0) close(fd_);
}

void WakeEvent::Signal() {
  uint64_t one = 1;
  // Each write adds 1 to the counter. Nothing shown reads the counter, so it stays nonzero and the
  // fd stays readable.
  [[maybe_unused]] ssize_t n = write(fd_, &one, sizeof one);
}

std::vector<size_t> WaitReadable(const std::vector<const MulticastSocket*>& sockets, const WakeEvent& wake,
                                 int timeoutMs, bool& woken) {
  std::vector<pollfd> fds;
  for (const auto* s : sockets) fds.push_back(pollfd{s->fd(), POLLIN, 0});
  // The wake fd goes last, so socket positions in fds match positions in sockets.
  fds.push_back(pollfd{wake.fd(), POLLIN, 0});
  woken = false;
  int n = poll(fds.data(), fds.size(), timeoutMs);
  std::vector<size_t> ready;
  // A timeout (0) and a poll error (negative) both give an empty list with woken false.
  if (n <= 0) return ready;
  // A fired wake event takes priority; sockets that are also ready are not reported this round.
  if (fds.back().revents != 0) {
    woken = true;
    return ready;
  }
  for (size_t i = 0; i + 1 < fds.size(); ++i) {
    // Any revents counts, error and hangup included, not only POLLIN.
    if (fds[i].revents != 0) ready.push_back(i);
  }
  return ready;
}

}  // namespace pelmor::mdns
