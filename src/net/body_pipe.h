#pragma once
// Moves request body bytes from a socket into a file through a pipe with
// splice, so they are never copied through user space. Where the file (or
// the socket) refuses splice, the same call reads and writes instead.

#include <cstdint>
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

  // Moves up to len bytes (at least one) from sock into file at offset,
  // waiting at most limit for each byte to arrive; 0 when the peer closed.
  Result<size_t> Move(int sock, int file, int64_t offset, size_t len, Millis limit);

 private:
  bool open();
  Result<size_t> copy(int sock, int file, int64_t offset, size_t len, Millis limit);
  // Writes what sits in the pipe to file at offset by reading it out.
  Status empty(int file, int64_t offset, size_t inPipe);

  int read_ = -1, write_ = -1;
  size_t size_ = 0;
  bool spliceRefused_ = false;  // then every call reads and writes
  std::vector<char> buf_;
};

}  // namespace pelmor::http
