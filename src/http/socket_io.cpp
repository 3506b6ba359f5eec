/*
 * Wraps socket reads, writes and sendfile in loops that retry on EINTR and, when the kernel
 * reports EAGAIN or EWOULDBLOCK, wait with poll for up to a time limit before trying again. recv
 * and sendmsg pass MSG_DONTWAIT, so each attempt returns at once and all waiting happens in poll.
 * The limit applies to each wait, not to the operation as a whole. Failures become Error values: a
 * wait that times out becomes a Timeout error, and EPIPE or ECONNRESET become Closed.
 */
#include "http/socket_io.h"

#include <cerrno>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

namespace pelmor::http {
namespace {

// After EINTR, poll is restarted with the full limit, so interruptions can stretch the total wait.
// Any nonzero count, including error or hang-up events, gives true, and the next read or write
// then reports the actual error.
Result<bool> WaitFor(int fd, short events, Millis limit) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(limit.count()));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return Fail(Error::FromErrno("poll", "", errno));
  }
}

Error Timeout(const char* op) { return Error(std::string(op) + ": i/o timeout", ErrorKind::Timeout); }

// EPIPE and ECONNRESET are mapped to Closed so callers can tell a peer hang-up from other
// failures. Any other code takes the kind that Error::KindOf gives.
Error SocketError(const char* op, int err) {
  return Error(std::string(op) + ": " + Error::ErrnoText(err),
               err == EPIPE || err == ECONNRESET ? ErrorKind::Closed : Error::KindOf(err));
}

}  // namespace

Result<bool> WaitReadable(int fd, Millis limit) { return WaitFor(fd, POLLIN, limit); }
Result<bool> WaitWritable(int fd, Millis limit) { return WaitFor(fd, POLLOUT, limit); }

// recv is tried before waiting, so data already queued is returned without a poll. A return of 0
// (an orderly close by the peer, or len 0) is passed up as 0 bytes, not as an error.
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

// The iov array is changed in place. Entries that were fully sent are skipped and the first partly
// sent one is advanced. For example, with entries of 10 and 5 bytes and 12 bytes sent, the first
// is dropped and the second becomes its last 3 bytes. The caller's array therefore no longer
// describes the original data.
Status SendAll(int fd, iovec* iov, int count, Millis limit) {
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<size_t>(count);
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SocketError("write", errno));
      auto ready = WaitWritable(fd, limit);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(Timeout("write"));
      continue;
    }
    size_t done = static_cast<size_t>(n);
    // The count guard stops the walk at the end of the array. Zero-length entries are skipped here
    // too, since done >= 0 always holds.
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
  // iovec takes a non-const pointer, so the const has to be cast away; sendmsg only reads the
  // buffer.
  iovec v{const_cast<char*>(data.data()), data.size()};
  return SendAll(fd, &v, 1, limit);
}

Status SendFileAll(int sock, int file, int64_t offset, int64_t count, Millis limit) {
  off_t off = offset;
  while (count > 0) {
    // Each call sends at most 1 << 30 bytes. sendfile advances off itself, so the loop only has to
    // decrease count.
    size_t chunk = static_cast<size_t>(std::min<int64_t>(count, 1 << 30));
    ssize_t n = ::sendfile(sock, file, &off, chunk);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Fail(SocketError("sendfile", errno));
      auto ready = WaitWritable(sock, limit);
      if (!ready) return Fail(ready.error());
      if (!*ready) return Fail(Timeout("write"));
      continue;
    }
    // A return of 0 means the file ended before count bytes were sent; without this check the loop
    // would never end.
    if (n == 0) return Fail(Error("sendfile: unexpected end of file"));
    count -= n;
  }
  return {};
}

}  // namespace pelmor::http
