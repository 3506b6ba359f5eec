/*
 * Runs a thread-per-connection HTTP server. Listen binds the address; ListenAndServe accepts in a
 * loop, registering each connection in conns_ under mutex_ and serving it on a detached thread
 * through ServeConnection. A cap on live connections, given or derived from the descriptor limit,
 * answers extra clients with a 503. Shutdown and the destructor set closing_, shut down the
 * listener to wake accept, and wait on changed_; conns_ holds registered connections, while
 * activeThreads_ counts threads still running.
 */
#include "http/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "http/connection.h"

namespace pelmor::http {

// ListenAndServe returns this whenever it stops for closing; Listen returns it when closing began
// first.
const ErrorIdentity ErrServerClosed{"http: Server closed"};

namespace {

// Splits "host:port" at its last colon; brackets around an IPv6 host go.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  // The last colon splits "[::1]:8080" into "::1" and "8080"; ":8080" leaves an empty host.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

Error ListenError(const std::string& address, const char* op, int err) {
  // The error's kind follows from errno.
  return Error("listen tcp " + address + ": " + op + ": " + Error::ErrnoText(err), Error::KindOf(err));
}

// Tells a client past the connection cap to come back, and closes.
void RefuseBusy(int fd) {
  // Content-Length 24 is the byte count of the body line, newline included.
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

// Keeps a quarter of the limit, at most 1024, for other descriptors: 1024 gives 768, 65536 gives
// 64512, and 0 gives 1.
size_t ConnectionCapFor(size_t descriptorLimit) {
  size_t reserve = std::min<size_t>(1024, descriptorLimit / 4);
  return descriptorLimit > reserve ? descriptorLimit - reserve : 1;
}

HttpServer::HttpServer(std::string address, RequestHandler handler, ServerLimits limits)
    : address_(std::move(address)), handler_(std::move(handler)), limits_(limits) {
  maxConnections_ = limits_.maxConnections;
  // Zero means derive the cap from the soft RLIMIT_NOFILE; an unlimited or unreadable limit counts
  // as 1024.
  if (maxConnections_ == 0) {
    rlimit nofile{};
    size_t limit = getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                       ? static_cast<size_t>(nofile.rlim_cur)
                       : 1024;
    maxConnections_ = ConnectionCapFor(limit);
  }
}

HttpServer::~HttpServer() {
  std::unique_lock lock(mutex_);
  closing_ = true;
  if (listenFd_ >= 0 && !listenerClosed_) {
    ::shutdown(listenFd_, SHUT_RDWR);
  }
  // Unlike Shutdown, cuts every connection, busy or not, then waits until every connection thread
  // has finished, since they use this object's mutex and condition.
  for (auto& [id, slot] : conns_) ::shutdown(slot->fd, SHUT_RDWR);
  changed_.wait(lock, [&] { return activeThreads_ == 0; });
  if (listenFd_ >= 0) ::close(listenFd_);
}

int HttpServer::BoundPort() const {
  std::lock_guard lock(mutex_);
  return boundPort_;
}

Status HttpServer::Listen() {
  std::string host, port;
  if (!SplitHostPort(address_, host, port)) return Fail("listen tcp " + address_ + ": missing port in address");
  char* end = nullptr;
  // An empty port, trailing text or a value outside 0..65535 is refused; port 0 lets the kernel
  // choose, which BoundPort then reports.
  long portNum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535)
    return Fail("listen tcp " + address_ + ": invalid port");

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  // A wildcard binds the IPv6 any address with IPV6_V6ONLY off, so IPv4 clients are accepted too.
  bool wildcard = host.empty() || host == "0.0.0.0" || host == "::";
  if (wildcard) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(static_cast<uint16_t>(portNum));
    len = sizeof *a;
  } else {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (rc != 0 || !res) return Fail("listen tcp " + address_ + ": lookup " + host + ": " + gai_strerror(rc));
    // Only the first address getaddrinfo returns is used.
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    len = res->ai_addrlen;
    family = res->ai_family;
    freeaddrinfo(res);
  }

  int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 && wildcard && (errno == EAFNOSUPPORT || errno == EPROTONOSUPPORT)) {
    // No IPv6 on this machine: listen on IPv4 alone.
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    std::memset(&ss, 0, sizeof ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(static_cast<uint16_t>(portNum));
    len = sizeof *a;
    family = AF_INET;
    fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  }
  if (fd < 0) return Fail(ListenError(address_, "socket", errno));
  int one = 1, zero = 0;
  // Lets a restarted server bind the port while old connections linger in TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (family == AF_INET6 && wildcard) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(ListenError(address_, "bind", err));
  }
  if (::listen(fd, 1024) < 0) {
    int err = errno;
    ::close(fd);
    return Fail(ListenError(address_, "listen", err));
  }
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  // Reads back the port actually bound, which matters when 0 was asked for.
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int p = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  std::lock_guard lock(mutex_);
  // Checked under the lock: a listener published after Shutdown ran would never be shut down,
  // leaving accept blocked.
  if (closing_) {
    ::close(fd);
    return Fail(Error::Fixed(ErrServerClosed));
  }
  listenFd_ = fd;
  boundPort_ = p;
  return {};
}

Status HttpServer::ListenAndServe() {
  auto st = Listen();
  if (!st) return st;
  for (;;) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    int lfd;
    {
      std::lock_guard lock(mutex_);
      if (closing_) break;
      // Copied under the lock so accept can block without holding mutex_.
      lfd = listenFd_;
    }
    // Connection sockets stay blocking: every read and write but sendfile
    // asks not to wait, and a blocking sendfile sends a file in one call.
    int fd = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      // Shutdown shutting down the listener makes accept fail; closing_ tells that apart from a
      // real error.
      if (Closing()) break;
      if (errno == EINTR || errno == ECONNABORTED) continue;
      // Out of descriptors or memory: wait a little for connections to end, then retry.
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors: wait a little for connections to end.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        continue;
      }
      if (Closing()) break;
      return Fail(Error("accept: " + Error::ErrnoText(errno)));
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto* slot = new ConnSlot();
    slot->fd = fd;
    {
      std::lock_guard lock(mutex_);
      if (closing_) {
        ::close(fd);
        delete slot;
        break;
      }
      // The cap counts registered connections, not threads.
      if (conns_.size() >= maxConnections_) {
        RefuseBusy(fd);
        delete slot;
        continue;
      }
      slot->id = nextId_++;
      conns_[slot->id] = slot;
      // Counted before the thread starts so the destructor waits for it even if it has not run
      // yet.
      ++activeThreads_;
    }
    std::string ip = CanonicalPeerAddress(peer);
    try {
      // The thread owns slot and deletes it after serving; the count drops last, under the lock,
      // so a waiter wakes only once the thread no longer touches slot.
      std::thread([this, slot, ip = std::move(ip)]() mutable {
        ServeConnection(*this, *slot, std::move(ip));
        delete slot;
        std::lock_guard lock(mutex_);
        --activeThreads_;
        changed_.notify_all();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: drop this connection.
      std::lock_guard lock(mutex_);
      // Thread creation failed: undo the registration and the count taken above.
      conns_.erase(slot->id);
      --activeThreads_;
      ::close(fd);
      delete slot;
    }
  }
  return Fail(Error::Fixed(ErrServerClosed));
}

bool HttpServer::EnterIdle(ConnSlot& slot) {
  std::lock_guard lock(mutex_);
  // Returns false once closing, so the connection ends instead of waiting for another request.
  if (closing_) return false;
  slot.idle = true;
  return true;
}

void HttpServer::LeaveIdle(ConnSlot& slot) {
  std::lock_guard lock(mutex_);
  slot.idle = false;
}

bool HttpServer::Closing() const {
  std::lock_guard lock(mutex_);
  return closing_;
}

void HttpServer::Unregister(ConnSlot& slot) {
  std::lock_guard lock(mutex_);
  // Wakes Shutdown, which returns once conns_ is empty.
  conns_.erase(slot.id);
  changed_.notify_all();
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  closing_ = true;
  if (listenFd_ >= 0 && !listenerClosed_) {
    // Wakes the thread blocked in accept.
    ::shutdown(listenFd_, SHUT_RDWR);
    listenerClosed_ = true;
  }
  for (;;) {
    // Idle connections are closed at once; busy ones finish their request.
    for (auto& [id, slot] : conns_)
      if (slot->idle) ::shutdown(slot->fd, SHUT_RDWR);
    if (conns_.empty()) return {};
    // Wakes at least every 50 ms to rescan, or at the deadline if that is sooner.
    auto wake = std::min(deadline, std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    changed_.wait_until(lock, wake);
    if (std::chrono::steady_clock::now() >= deadline && !conns_.empty())
      return Fail("context deadline exceeded", ErrorKind::Timeout);
  }
}

}  // namespace pelmor::http
