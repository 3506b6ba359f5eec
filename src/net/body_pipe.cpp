/*
 * Moves request body bytes from a socket into a file at a given offset. Move opens the pipe on
 * first use, makes the socket non-blocking and loops: take tries one splice from the socket into
 * the pipe and from the pipe into the file, gives nullopt when nothing waits, and Move then waits
 * through WaitForPiece until its no-progress limit runs out. After splice refuses either side with
 * EINVAL, spliceRefused_ stays set and copy uses recv and pwrite through buf_. Settle, also run by
 * the destructor, gives the socket back its original flags.
 */
#include "net/body_pipe.h"

#include "net/body_wait.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

namespace pelmor::http {
namespace {

using Clock = std::chrono::steady_clock;

// Larger pipes move more per call; the kernel's unprivileged cap is 1 MiB.
constexpr int kPipeSize = 1 << 20;
constexpr size_t kPiece = kBodyPiece;

Error Timeout() { return Error("read: i/o timeout", ErrorKind::Timeout); }

Error SocketError(int err) {
  // A reset by the peer counts as a closed connection; any other errno takes the kind KindOf gives
  // it.
  return Error("read: " + Error::ErrnoText(err), err == ECONNRESET ? ErrorKind::Closed : Error::KindOf(err));
}

Error FileError(int err) { return Error::FromErrno("write", "", err).Wrap("write file"); }

// pwrite may write less than asked, so data, len and offset advance together until all is written.
Status WriteAllAt(int file, const char* data, size_t len, int64_t offset) {
  while (len > 0) {
    ssize_t n = ::pwrite(file, data, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(FileError(errno));
    }
    data += n;
    len -= static_cast<size_t>(n);
    offset += n;
  }
  return {};
}

}  // namespace

BodyPipe::~BodyPipe() {
  Settle();
  if (read_ >= 0) ::close(read_);
  if (write_ >= 0) ::close(write_);
}

void BodyPipe::makeNonBlocking(int sock) {
  // The same socket again is already handled; a different one first gives the earlier socket back
  // its flags.
  if (sock_ == sock) return;
  Settle();
  const int flags = ::fcntl(sock, F_GETFL);
  // A socket that is already non-blocking is not recorded, so Settle leaves its flags as they are.
  if (flags < 0 || (flags & O_NONBLOCK)) return;
  if (::fcntl(sock, F_SETFL, flags | O_NONBLOCK) != 0) return;
  sock_ = sock;
  sockFlags_ = flags;
}

void BodyPipe::Settle() {
  if (sock_ < 0) return;
  ::fcntl(sock_, F_SETFL, sockFlags_);
  sock_ = -1;
}

bool BodyPipe::open() {
  int fds[2];
  // The pipe itself never blocks, so a splice into a full pipe returns EAGAIN instead of waiting.
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  read_ = fds[0];
  write_ = fds[1];
  ::fcntl(write_, F_SETPIPE_SZ, kPipeSize);  // a smaller pipe still works
  const int got = ::fcntl(write_, F_GETPIPE_SZ);
  // If the size cannot be read back, 64 KiB is assumed.
  size_ = got > 0 ? static_cast<size_t>(got) : 64 * 1024;
  return true;
}

Result<std::optional<size_t>> BodyPipe::copy(int sock, int file, int64_t offset, size_t len) {
  if (buf_.empty()) buf_.resize(kPiece);
  ssize_t n;
  // MSG_DONTWAIT keeps this from waiting even on a blocking socket.
  do n = ::recv(sock, buf_.data(), std::min(len, buf_.size()), MSG_DONTWAIT);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    return Fail(SocketError(errno));
  }
  if (n > 0) {
    if (auto st = WriteAllAt(file, buf_.data(), static_cast<size_t>(n), offset); !st) return Fail(st.error());
  }
  return static_cast<size_t>(n);
}

Status BodyPipe::empty(int file, int64_t offset, size_t inPipe) {
  if (buf_.empty()) buf_.resize(kPiece);
  while (inPipe > 0) {
    ssize_t n = ::read(read_, buf_.data(), std::min(inPipe, buf_.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", "pipe", errno));
    }
    // inPipe counts bytes splice put into the pipe, so an end before they are read is an error.
    if (n == 0) return Fail(Error("read pipe: unexpected end"));
    if (auto st = WriteAllAt(file, buf_.data(), static_cast<size_t>(n), offset); !st) return st;
    offset += n;
    inPipe -= static_cast<size_t>(n);
  }
  return {};
}

Result<std::optional<size_t>> BodyPipe::take(int sock, int file, int64_t offset, size_t len) {
  if (spliceRefused_) return copy(sock, file, offset, len);
  // Socket to pipe: everything that waits, up to len.
  ssize_t got;
  // Capped at the pipe's size, since one splice cannot move more than the pipe holds.
  do got = ::splice(sock, nullptr, write_, nullptr, std::min(len, size_), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
  while (got < 0 && errno == EINTR);
  if (got < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return std::nullopt;
    // EINVAL means the socket refuses splice; the same bytes are tried again through copy.
    if (errno != EINVAL) return Fail(SocketError(errno));
    spliceRefused_ = true;
    return copy(sock, file, offset, len);
  }
  // 0 means the peer closed.
  if (got == 0) return size_t{0};

  // Pipe to file, at the offset, until the pipe is empty again.
  loff_t off = offset;
  size_t inPipe = static_cast<size_t>(got);
  while (inPipe > 0) {
    // splice advances off itself, so the next round writes after the last byte.
    ssize_t n = ::splice(read_, nullptr, file, &off, inPipe, SPLICE_F_MOVE);
    if (n > 0) {
      inPipe -= static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EINVAL) {
      // A file system without splice: what the pipe holds is written out,
      // and the rest of the body takes the read path.
      spliceRefused_ = true;
      if (auto st = empty(file, off, inPipe); !st) return Fail(st.error());
      break;
    }
    // No progress and no errno while bytes remain in the pipe is reported as EIO.
    return Fail(FileError(n < 0 ? errno : EIO));
  }
  return static_cast<size_t>(got);
}

Result<size_t> BodyPipe::Move(int sock, int file, int64_t offset, size_t len, Millis limit) {
  if (len == 0) return 0;
  // Without a pipe, every call takes the read path.
  if (!spliceRefused_ && read_ < 0 && !open()) spliceRefused_ = true;
  makeNonBlocking(sock);
  // The wait asks for the smallest of len, the piece and the pipe: len 2 MiB with a 1 MiB pipe
  // asks for 512 KiB; len 100 asks for 100.
  const size_t want = std::min({len, kPiece, spliceRefused_ ? kPiece : size_});
  const auto start = Clock::now();
  for (;;) {
    auto got = take(sock, file, offset, len);
    if (!got) return Fail(got.error());
    // Any count, including 0 for a closed peer, ends the call; only nullopt waits.
    if (*got) return **got;
    // Nothing there yet: wait for a piece, but for no longer than the
    // no-progress limit leaves.
    const auto left = limit - std::chrono::duration_cast<Millis>(Clock::now() - start);
    // The limit counts from the start of this call, not from the last wait.
    if (left.count() <= 0) return Fail(Timeout());
    auto ready = WaitForPiece(sock, want, left);
    if (!ready) return Fail(ready.error());
  }
}

}  // namespace pelmor::http
