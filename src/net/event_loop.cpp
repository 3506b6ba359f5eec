#include "net/event_loop.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "common/process_log.h"
#include "net/http_server.h"

namespace pelmor::http {
namespace {

constexpr uint64_t kListenerKey = 0, kWakeKey = 1;
constexpr auto kScanEvery = std::chrono::milliseconds(250);
constexpr int kMaxEvents = 256;
constexpr int kAcceptsPerTurn = 256;
// A connection held by the loop is watched edge-triggered, so one served on
// the loop needs no re-arming after each request; while a worker holds it,
// it is not watched for input at all.
constexpr uint32_t kHeldEvents = EPOLLIN | EPOLLET;

// Tells a client past the connection cap to come back, and closes.
void RefuseBusy(int fd) {
  static constexpr std::string_view kBusy =
      "HTTP/1.1 503 Service Unavailable\r\nRetry-After: 1\r\nContent-Type: text/plain; charset=utf-8\r\n"
      "Connection: close\r\nContent-Length: 24\r\n\r\n503 Service Unavailable\n";
  (void)::send(fd, kBusy.data(), kBusy.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  ::close(fd);
}

}  // namespace

EventLoop::EventLoop(HttpServer& server, int listenFd, int lane) : server_(server), listenFd_(listenFd), lane_(lane) {}

EventLoop::~EventLoop() {
  for (auto& [key, e] : entries_) server_.Release(std::move(e.conn));
  for (auto& c : returned_) server_.Release(std::move(c));
}

Status EventLoop::Init() {
  epfd_.Reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epfd_.valid()) return Fail(Error::FromErrno("epoll_create1", "", errno));
  wakeFd_.Reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeFd_.valid()) return Fail(Error::FromErrno("eventfd", "", errno));
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = kWakeKey;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, wakeFd_.get(), &ev) < 0) return Fail(Error::FromErrno("epoll_ctl", "", errno));
  // Every loop waits on the one listener; EPOLLEXCLUSIVE wakes only one of them.
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.u64 = kListenerKey;
  if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, listenFd_, &ev) < 0) return Fail(Error::FromErrno("epoll_ctl", "", errno));
  listening_ = true;
  return {};
}

void EventLoop::Run() {
  epoll_event events[kMaxEvents];
  auto nextScan = Clock::now() + kScanEvery;
  for (;;) {
    const bool closing = server_.Closing();
    if (closing) {
      StopListening();
      CloseIdle(server_.Destroying());
      if (entries_.empty() && busy_.load() == 0) {
        std::lock_guard lock(returnedMutex_);
        if (returned_.empty()) return;
      }
    }
    // Deadlines are checked a few times a second, and only while there are any.
    int timeout = entries_.empty() && listening_ ? -1 : static_cast<int>(kScanEvery.count());
    int n = ::epoll_wait(epfd_.get(), events, kMaxEvents, timeout);
    auto now = Clock::now();
    for (int i = 0; i < n; ++i) {
      uint64_t key = events[i].data.u64;
      if (key == kListenerKey) {
        AcceptAll(now);
      } else if (key == kWakeKey) {
        uint64_t count;
        (void)::read(wakeFd_.get(), &count, sizeof count);
        TakeReturned(now);
      } else {
        OnReadable(key, now);
      }
    }
    if (now >= nextScan) {
      Expire(now);
      nextScan = now + kScanEvery;
    }
  }
}

void EventLoop::Wake() {
  uint64_t one = 1;
  (void)::write(wakeFd_.get(), &one, sizeof one);
}

void EventLoop::Return(std::unique_ptr<Connection> c) {
  bool first;
  {
    std::lock_guard lock(returnedMutex_);
    first = returned_.empty();
    returned_.push_back(std::move(c));
  }
  // Under load many come back between two turns: the first one's wake-up
  // brings the loop to take them all.
  if (first) Wake();
}

void EventLoop::Ended() {
  busy_.fetch_sub(1);
  Wake();
}

void EventLoop::StopListening() {
  if (!listening_) return;
  ::epoll_ctl(epfd_.get(), EPOLL_CTL_DEL, listenFd_, nullptr);
  listening_ = false;
  resumeListening_ = Clock::time_point::max();
}

void EventLoop::AcceptAll(Clock::time_point now) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    sockaddr_storage peer{};
    socklen_t plen = sizeof peer;
    // Connection sockets stay blocking: every read and write but sendfile
    // asks not to wait, and a blocking sendfile sends a file in one call.
    int fd = ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&peer), &plen, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      if (server_.Closing()) return;
      if (errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM)
        LogLine("http: accept: " + Error::ErrnoText(errno));
      // Out of descriptors (or worse): stop accepting for a moment.
      StopListening();
      resumeListening_ = now + std::chrono::milliseconds(50);
      return;
    }
    if (!server_.Admit()) {
      RefuseBusy(fd);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Connection>();
    c->id = server_.NextConnectionId();
    c->fd = fd;
    c->clientIP = CanonicalPeerAddress(peer);
    Watch(std::move(c), now + server_.limits().headTimeout, EPOLL_CTL_ADD);
  }
}

void EventLoop::Watch(std::unique_ptr<Connection> c, Clock::time_point deadline, int op) {
  // Re-arming a returned connection also reports input that arrived while
  // a worker held it.
  epoll_event ev{};
  ev.events = kHeldEvents;
  ev.data.u64 = c->id;
  if (::epoll_ctl(epfd_.get(), op, c->fd, &ev) < 0) {
    server_.Release(std::move(c));
    return;
  }
  uint64_t id = c->id;
  entries_[id] = Entry{std::move(c), deadline};
}

void EventLoop::Dispatch(std::unique_ptr<Connection> c) {
  // The worker reads for itself: a body arriving must not wake the loop.
  epoll_event ev{};
  ev.data.u64 = c->id;
  (void)::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, c->fd, &ev);
  busy_.fetch_add(1);
  server_.ServeOnWorker(*this, std::move(c));
}

void EventLoop::OnReadable(uint64_t key, Clock::time_point now) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  Connection& c = *it->second.conn;
  const bool wasEmpty = c.in.Empty();
  const size_t most = server_.limits().headerLimit + scratch_.size();
  size_t total = 0;
  bool closed = false, drained = true;
  for (;;) {
    ssize_t n = ::recv(c.fd, scratch_.data(), scratch_.size(), MSG_DONTWAIT);
    if (n > 0) {
      c.in.Append(scratch_.data(), static_cast<size_t>(n));
      total += static_cast<size_t>(n);
      if (static_cast<size_t>(n) < scratch_.size()) break;
      if (total > most) {
        drained = false;
        break;
      }
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    closed = true;  // the peer closed, or the connection broke
    break;
  }
  // The head's time runs from its first byte.
  if (wasEmpty && total > 0) it->second.deadline = now + server_.limits().headTimeout;
  HeadProgress p = HeadProgress::NeedMore;
  if (total > 0) {
    try {
      p = ParseHead(c, server_.limits());
    } catch (const std::exception& e) {
      // The worker answers 400 and closes; the loop goes on.
      LogLine("http: connection from " + c.clientIP + ": " + e.what());
      p = HeadProgress::Bad;
    }
  }
  auto drop = [&] {
    server_.Release(std::move(it->second.conn));
    entries_.erase(it);
  };
  if (p == HeadProgress::Complete) {
    // Quick requests are answered here; the answers leave without waiting.
    const QuickOutcome q = ServeQuick(server_, c, lane_);
    if (q != QuickOutcome::Handoff || !c.out.empty()) {
      const FlushOutcome f = c.out.empty() ? FlushOutcome::Sent : SendCollected(c);
      if (f == FlushOutcome::Failed || (f == FlushOutcome::Sent && q == QuickOutcome::Close)) return drop();
      if (f == FlushOutcome::Sent && q == QuickOutcome::Waiting) {
        if (closed) return drop();
        it->second.deadline = now + (c.in.Empty() ? server_.limits().idleTimeout : server_.limits().headTimeout);
        p = HeadProgress::NeedMore;
      } else {
        // A client slow to read, or a request for the pool: a worker sends
        // the rest and goes on from there.
        c.closeAfterOut = q == QuickOutcome::Close;
      }
    }
  }
  if (p == HeadProgress::NeedMore) {
    if (closed) return drop();
    // Once every byte that arrived was read, the next ones bring a new edge;
    // bytes left unread need the readiness checked again.
    if (!drained) {
      epoll_event ev{};
      ev.events = kHeldEvents;
      ev.data.u64 = key;
      if (::epoll_ctl(epfd_.get(), EPOLL_CTL_MOD, c.fd, &ev) < 0) drop();
    }
    return;
  }
  auto conn = std::move(it->second.conn);
  entries_.erase(it);
  Dispatch(std::move(conn));
}

void EventLoop::TakeReturned(Clock::time_point now) {
  std::vector<std::unique_ptr<Connection>> back;
  {
    std::lock_guard lock(returnedMutex_);
    back.swap(returned_);
  }
  const bool closing = server_.Closing();
  for (auto& c : back) {
    busy_.fetch_sub(1);
    if (closing && (c->in.Empty() || server_.Destroying())) {
      server_.Release(std::move(c));
      continue;
    }
    c->in.Release();
    auto deadline = now + (c->in.Empty() ? server_.limits().idleTimeout : server_.limits().headTimeout);
    Watch(std::move(c), deadline, EPOLL_CTL_MOD);
  }
}

void EventLoop::Expire(Clock::time_point now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.deadline <= now) {
      server_.Release(std::move(it->second.conn));
      it = entries_.erase(it);
    } else {
      // A connection answered here keeps its buffers for its next request;
      // once it is idle they go, so ten thousand idle ones cost next to nothing.
      Connection& c = *it->second.conn;
      if (c.in.Empty()) {
        c.in.Release();
        if (c.out.capacity() > std::string().capacity()) std::string().swap(c.out);
      }
      ++it;
    }
  }
  if (!listening_ && now >= resumeListening_ && !server_.Closing()) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.u64 = kListenerKey;
    if (::epoll_ctl(epfd_.get(), EPOLL_CTL_ADD, listenFd_, &ev) == 0) listening_ = true;
  }
}

void EventLoop::CloseIdle(bool all) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (all || it->second.conn->in.Empty()) {
      server_.Release(std::move(it->second.conn));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace pelmor::http
