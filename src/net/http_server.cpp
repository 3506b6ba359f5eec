#include "net/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include "net/connection.h"
#include "net/event_loop.h"
#include "net/socket_io.h"
#include "net/worker_pool.h"

namespace pelmor::http {

const ErrorIdentity ErrServerClosed{"http: Server closed"};

namespace {

// How many workers may keep a connection they answered at once.
constexpr size_t kMostKeptOnWorkers = 8;

// Splits "host:port" at its last colon; brackets around an IPv6 host go.
bool SplitHostPort(const std::string& address, std::string& host, std::string& port) {
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) return false;
  host = address.substr(0, colon);
  port = address.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  return true;
}

Error ListenError(const std::string& address, const char* op, int err) {
  return Error("listen tcp " + address + ": " + op + ": " + Error::ErrnoText(err), Error::KindOf(err));
}

}  // namespace

size_t ConnectionCapFor(size_t descriptorLimit) {
  size_t reserve = std::min<size_t>(1024, descriptorLimit / 4);
  return descriptorLimit > reserve ? descriptorLimit - reserve : 1;
}

HttpServer::HttpServer(std::string address, RequestHandler handler, ServerLimits limits)
    : address_(std::move(address)), handler_(std::move(handler)), limits_(limits) {
  maxConnections_ = limits_.maxConnections;
  if (maxConnections_ == 0) {
    rlimit nofile{};
    size_t limit = getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur != RLIM_INFINITY
                       ? static_cast<size_t>(nofile.rlim_cur)
                       : 1024;
    maxConnections_ = ConnectionCapFor(limit);
  }
}

HttpServer::~HttpServer() {
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    destroying_ = true;
    if (listenFd_ >= 0 && !listenerClosed_) ::shutdown(listenFd_, SHUT_RDWR);
    // Handlers blocked on their sockets fail at once.
    for (auto& [id, fd] : busyFds_) ::shutdown(fd, SHUT_RDWR);
    changed_.notify_all();
  }
  for (auto& loop : loops_) loop->Wake();
  for (auto& t : loopThreads_) t.join();
  workers_.reset();  // waits for the worker threads
  loops_.clear();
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
  long portNum = std::strtol(port.c_str(), &end, 10);
  if (port.empty() || *end != '\0' || portNum < 0 || portNum > 65535)
    return Fail("listen tcp " + address_ + ": invalid port");

  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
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
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  int p = bound.ss_family == AF_INET ? ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port)
                                     : ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port);
  std::lock_guard lock(mutex_);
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
  std::unique_lock lock(mutex_);
  if (closing_) return Fail(Error::Fixed(ErrServerClosed));
  ::fcntl(listenFd_, F_SETFL, ::fcntl(listenFd_, F_GETFL) | O_NONBLOCK);
  workers_ = std::make_unique<WorkerPool>(limits_.maxWorkers, limits_.workerIdle);
  const size_t loops = std::clamp<size_t>(std::thread::hardware_concurrency(), 1, 8);
  for (size_t i = 0; i < loops; ++i) {
    auto loop = std::make_unique<EventLoop>(*this, listenFd_, static_cast<int>(i));
    if (auto init = loop->Init(); !init) {
      if (loops_.empty()) return Fail(init.error());
      break;  // fewer loops still serve
    }
    try {
      loopThreads_.emplace_back([l = loop.get()] { l->Run(); });
    } catch (const std::system_error& e) {
      if (loops_.empty()) return Fail(Error(std::string("http: event loop: ") + e.what()));
      break;
    }
    loops_.push_back(std::move(loop));
  }
  // The loops serve; this thread waits for the stop.
  changed_.wait(lock, [&] { return closing_.load(); });
  return Fail(Error::Fixed(ErrServerClosed));
}

bool HttpServer::KeepOnWorker() {
  if (limits_.keepOnWorker.count() <= 0 || Closing() || !workers_->HasRoom()) return false;
  size_t n = keptOnWorkers_.load();
  while (n < kMostKeptOnWorkers)
    if (keptOnWorkers_.compare_exchange_weak(n, n + 1)) return true;
  return false;
}

bool HttpServer::Closing() const { return closing_.load(); }

bool HttpServer::Destroying() const { return destroying_.load(); }

bool HttpServer::Admit() {
  std::lock_guard lock(mutex_);
  if (live_ >= maxConnections_) return false;
  ++live_;
  peakLive_ = std::max(peakLive_, live_);
  return true;
}

uint64_t HttpServer::NextConnectionId() {
  std::lock_guard lock(mutex_);
  return nextId_++;
}

void HttpServer::Release(std::unique_ptr<Connection> c) {
  if (!c) return;
  ::close(c->fd);
  bool trim = false;
  {
    std::lock_guard lock(mutex_);
    --live_;
    // Thousands of connections leave their buffers in the allocator's free
    // lists when they go, and it keeps the pages. Once most of a crowd has
    // left, hand them back, once per crowd, on a worker: a trim walks the
    // whole heap.
    if (peakLive_ >= kTrimAfterConnections && live_ <= peakLive_ / 8) {
      peakLive_ = live_;
      trim = !destroying_;
    }
    changed_.notify_all();
  }
  c.reset();
  if (trim) workers_->Submit([] { ::malloc_trim(0); });
}

void HttpServer::ServeOnWorker(EventLoop& loop, std::unique_ptr<Connection> c) {
  workers_->Submit([this, &loop, c = std::move(c)]() mutable {
    {
      std::lock_guard lock(mutex_);
      if (!destroying_) busyFds_.emplace_back(c->id, c->fd);
    }
    bool keep = !Destroying() && ServeArrived(*this, *c);
    // A client just answered often asks again at once (the next range of a
    // video, the next file of a folder): waiting here a moment for it spares
    // the hand-off to the loop and back, two thread wake-ups a request. Only
    // the start of a request is waited for, by a few workers at once and
    // only while no other job needs a thread, so an idle or slow client
    // holds one no longer than that moment. A client whose last request
    // the loop answers itself goes back to it: the loop serves those cheaper.
    while (keep && c->in.Empty() && !c->parser && !c->lastWasQuick && KeepOnWorker()) {
      auto ready = WaitReadable(c->fd, limits_.keepOnWorker);
      keptOnWorkers_.fetch_sub(1);
      if (!ready || !*ready) break;
      auto n = c->in.Fill(c->fd, Millis(0));
      if (!n) {
        keep = n.error().kind() == ErrorKind::Timeout;  // nothing after all: the loop waits
        break;
      }
      keep = *n > 0 && !Destroying() && ServeArrived(*this, *c);
    }
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(busyFds_.begin(), busyFds_.end(), [&](const auto& b) { return b.first == c->id; });
      if (it != busyFds_.end()) {
        *it = busyFds_.back();
        busyFds_.pop_back();
      }
    }
    if (keep) {
      loop.Return(std::move(c));
    } else {
      Release(std::move(c));
      loop.Ended();
    }
  });
}

Status HttpServer::Shutdown(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  closing_ = true;
  if (listenFd_ >= 0 && !listenerClosed_) {
    ::shutdown(listenFd_, SHUT_RDWR);
    listenerClosed_ = true;
  }
  changed_.notify_all();
  // Idle connections are closed by their loops at once; busy ones finish their request.
  for (auto& loop : loops_) loop->Wake();
  if (changed_.wait_until(lock, deadline, [&] { return live_ == 0; })) return {};
  return Fail("context deadline exceeded", ErrorKind::Timeout);
}

}  // namespace pelmor::http
