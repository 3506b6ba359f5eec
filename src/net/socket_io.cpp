#include "net/socket_io.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <optional>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/time.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmor::http {
namespace {

using Clock = std::chrono::steady_clock;
// The most one sendfile call moves.
constexpr int64_t kMaxSendfile = 0x7ffff000;
// Files from this size on go out corked (below, the two calls would cost
// more than they spare).
constexpr int64_t kCorkFrom = 64 * 1024;

// While it lives, the socket sends only full segments; the tail goes when
// it ends. The head, sent before with MSG_MORE, rides in the first of them.
// Without it a megabyte went out in 28 segments rather than 17 (the kernel
// reads the file in pieces and pushed each), and a client reading ranges
// one after another got about a sixth fewer a second. Not a TCP socket:
// nothing changes.
class Cork {
 public:
  explicit Cork(int sock) : sock_(sock) { Set(1); }
  ~Cork() { Set(0); }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;

 private:
  void Set(int on) { (void)::setsockopt(sock_, IPPROTO_TCP, TCP_CORK, &on, sizeof on); }
  int sock_;
};

Result<bool> WaitFor(int fd, short events, Millis limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(Error::FromErrno("poll", "", errno));
  }
}

// The largest send buffer the kernel grants on request (net.core.wmem_max).
int MaxSendBuffer() {
  static const int most = [] {
    int v = 0;
    if (FILE* f = std::fopen("/proc/sys/net/core/wmem_max", "r")) {
      if (std::fscanf(f, "%d", &v) != 1) v = 0;
      std::fclose(f);
    }
    return v;
  }();
  return most;
}

// A large file gets the largest send buffer autotuning would grow to, from
// its first byte on; where the kernel grants less on request, autotuning
// (which a fixed size would switch off) is left to do better.
void SizeSendBuffer(int sock, int64_t count) {
  constexpr int kWant = 4 << 20;
  if (count < (1 << 20) || MaxSendBuffer() < kWant) return;
  int want = static_cast<int>(std::min<int64_t>(count, kWant));
  ::setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &want, sizeof want);
}

Error Timeout(const char* op) { return Error(std::string(op) + ": i/o timeout", ErrorKind::Timeout); }

Error SocketError(const char* op, int err) {
  return Error(std::string(op) + ": " + Error::ErrnoText(err),
               err == EPIPE || err == ECONNRESET ? ErrorKind::Closed : Error::KindOf(err));
}

}  // namespace

Result<bool> WaitReadable(int fd, Millis limit) { return WaitFor(fd, POLLIN, limit); }
Result<bool> WaitWritable(int fd, Millis limit) { return WaitFor(fd, POLLOUT, limit); }

Result<size_t> RecvSome(int fd, char* buf, size_t len, Millis limit) {
  for (;;) {
    ssize_t n = ::recv(fd, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SocketError("read", errno));
    auto ready = WaitReadable(fd, limit);
    if (!ready) return Fail(ready.error());
    if (!*ready) return Fail(Timeout("read"));
  }
}

Status SendAll(int fd, iovec* iov, int count, Millis limit, int flags) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | flags);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SocketError("write", errno));
      auto ready = WaitWritable(fd, limit);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(Timeout("write"));
      continue;
    }
    size_t done = static_cast<size_t>(n);
    while (count > 0 && done >= iov->iov_len) {
      done -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + done;
      iov->iov_len -= done;
    }
  }
  return {};
}

Status SendAll(int fd, std::string_view data, Millis limit) {
  iovec v{const_cast<char*>(data.data()), data.size()};
  return SendAll(fd, &v, 1, limit);
}

Status SendFileAll(int sock, int file, int64_t offset, int64_t count, Millis limit, int64_t ahead,
                   SendSetup& setup) {
  // On a blocking socket one sendfile call moves the whole range: the kernel
  // itself waits for room in the send buffer. SO_SNDTIMEO ends a call that
  // waited a slice of the limit in vain (one call may wait several slices
  // while a few bytes still trickle out), so a peer that stopped reading is
  // cut off once no byte moved for the limit. A non-blocking socket still
  // works, waiting for writability between calls.
  const Millis slice = std::clamp<Millis>(limit / 8, Millis(10), Millis(2000));
  timeval tv{static_cast<time_t>(slice.count() / 1000), static_cast<suseconds_t>(slice.count() % 1000 * 1000)};
  if (!setup.timeout) {
    ::setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setup.timeout = true;
  }
  if (const int64_t want = std::max(count, ahead); want > setup.sizedFor) {
    SizeSendBuffer(sock, want);
    setup.sizedFor = want;
  }
  std::optional<Cork> cork;
  if (count >= kCorkFrom) cork.emplace(sock);
  off_t off = offset;
  auto lastProgress = Clock::now();
  while (count > 0) {
    const size_t chunk = static_cast<size_t>(std::min<int64_t>(count, kMaxSendfile));
    const auto began = Clock::now();
    ssize_t n = ::sendfile(sock, file, &off, chunk);
    const auto now = Clock::now();
    if (n > 0) {
      count -= n;
      lastProgress = now;
      continue;
    }
    if (n == 0) return Fail(Error("sendfile: unexpected end of file"));
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SocketError("sendfile", errno));
    if (now - lastProgress >= limit) return Fail(Timeout("write"));
    if (now - began < slice / 2) {
      // A non-blocking socket: wait here for room.
      auto ready = WaitWritable(sock, limit - std::chrono::duration_cast<Millis>(now - lastProgress));
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(Timeout("write"));
    }
  }
  return {};
}

}  // namespace pelmor::http
