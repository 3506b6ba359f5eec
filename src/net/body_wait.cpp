#include "net/body_wait.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pelmor::http {
namespace {

using Clock = std::chrono::steady_clock;

// A sender slower than a piece per this long still gets its bytes taken.
constexpr Millis kLongestGather{1000};

void SetLowWater(int sock, size_t bytes) {
  const int v = static_cast<int>(std::max<size_t>(bytes, 1));
  ::setsockopt(sock, SOL_SOCKET, SO_RCVLOWAT, &v, sizeof v);
}

}  // namespace

Result<bool> WaitForPiece(int sock, size_t want, Millis limit) {
  want = std::min(want, kBodyPiece);
  const auto wait = std::min(limit, kLongestGather);
  // The mark holds only for this wait: every other reader of the
  // connection expects to be woken by a single byte.
  if (want > 1) SetLowWater(sock, want);
  auto ready = WaitReadable(sock, wait);
  if (want > 1) SetLowWater(sock, 1);
  return ready;
}

Result<size_t> RecvPiece(int sock, char* buf, size_t len, Millis limit) {
  const auto start = Clock::now();
  for (;;) {
    ssize_t n = ::recv(sock, buf, len, MSG_DONTWAIT);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK)
      return Fail(Error("read: " + Error::ErrnoText(errno), errno == ECONNRESET ? ErrorKind::Closed
                                                                                : Error::KindOf(errno)));
    const auto left = limit - std::chrono::duration_cast<Millis>(Clock::now() - start);
    if (left.count() <= 0) return Fail(Error("read: i/o timeout", ErrorKind::Timeout));
    auto ready = WaitForPiece(sock, len, left);
    if (!ready) return Fail(ready.error());
  }
}

}  // namespace pelmor::http
