#pragma once
// Blocking socket reads and writes with a no-progress limit: each call waits
// at most `limit` for the socket to become ready, so a transfer of any length
// goes on as long as bytes keep moving, and a stalled peer is cut off.

#include <chrono>
#include <cstdint>
#include <string_view>
#include <sys/uio.h>

#include "common/error.h"

namespace pelmor::http {

using Millis = std::chrono::milliseconds;

// Waits until fd is readable (or writable); false on timeout.
Result<bool> WaitReadable(int fd, Millis limit);
Result<bool> WaitWritable(int fd, Millis limit);

// Reads what is available (at least one byte); 0 means the peer closed.
Result<size_t> RecvSome(int fd, char* buf, size_t len, Millis limit);
// Writes all of the vectors; flags are added to sendmsg's (MSG_MORE).
Status SendAll(int fd, iovec* iov, int count, Millis limit, int flags = 0);
Status SendAll(int fd, std::string_view data, Millis limit);
// What SendFileAll set on a socket, kept with the connection so that the
// answers after the first set nothing again.
struct SendSetup {
  bool timeout = false;  // SO_SNDTIMEO is set for the limit
  int64_t sizedFor = 0;  // the send buffer was sized for this many bytes
};

// Sends count bytes of file at offset with sendfile; sets the socket's
// SO_SNDTIMEO for limit (which must be the same on every call for one
// socket) and sizes its send buffer for `ahead` bytes (what the answer
// still holds, these included) when more is ahead than it was sized for.
Status SendFileAll(int sock, int file, int64_t offset, int64_t count, Millis limit, int64_t ahead,
                   SendSetup& setup);

}  // namespace pelmor::http
