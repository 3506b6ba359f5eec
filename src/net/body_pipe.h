#pragma once
// Moves request body bytes from a socket into a file through a pipe with
// splice, so they are never copied through user space. Where the file (or
// the socket) refuses splice, the same call reads and writes instead.
// While it waits, it gathers a large piece first (see body_wait.h), so one
// splice takes all of it.

#include <cstdint>
#include <optional>
#include <vector>

#include "common/error.h"
#include "net/socket_io.h"

namespace pelmor::http {

class BodyPipe {
 public:
  BodyPipe() = default;
  BodyPipe(const BodyPipe&) = delete;
  BodyPipe& operator=(const BodyPipe&) = delete;
  ~BodyPipe();

  // Moves up to len bytes (at least one) from sock into file at offset;
  // 0 when the peer closed. Fails with ErrorKind::Timeout once no byte
  // arrived for limit; bytes that arrive more slowly than a large piece
  // fills still move, at least once per second.
  Result<size_t> Move(int sock, int file, int64_t offset, size_t len, Millis limit);
  // Gives the socket back its blocking mode once the body is in.
  void Settle();

 private:
  bool open();
  // One attempt without waiting: what sits in the socket, up to len, into
  // the file; nothing when no byte is there yet.
  Result<std::optional<size_t>> take(int sock, int file, int64_t offset, size_t len);
  // The same by reading and writing, for a file or socket without splice.
  Result<std::optional<size_t>> copy(int sock, int file, int64_t offset, size_t len);
  // Writes what sits in the pipe to file at offset by reading it out.
  Status empty(int file, int64_t offset, size_t inPipe);

  // A splice from a blocking socket would wait in the kernel without the
  // no-progress limit, so the socket is non-blocking while the body moves.
  void makeNonBlocking(int sock);

  int read_ = -1, write_ = -1;
  int sock_ = -1;  // made non-blocking by Move; -1 when untouched or settled
  int sockFlags_ = 0;
  size_t size_ = 0;
  bool spliceRefused_ = false;  // then every call reads and writes
  std::vector<char> buf_;
};

}  // namespace pelmor::http
