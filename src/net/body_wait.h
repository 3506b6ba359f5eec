#pragma once
// Waiting for a large piece of a request body rather than for its next byte.
//
// A fast sender hands the socket its bytes a few segments at a time; taking
// each piece as it lands costs a wakeup and a call or two per few dozen KiB.
// So while a body reader waits, the socket's receive low-water mark asks the
// kernel to wake it only once a large piece (or the end, or an error) is
// there, and one call takes all of it.

#include <cstddef>

#include "common/error.h"
#include "net/socket_io.h"

namespace pelmor::http {

// How much a wait gathers: large enough to make calls rare, small enough
// that the sender goes on filling the rest of its window meanwhile.
inline constexpr size_t kBodyPiece = 512 * 1024;

// Waits until `want` bytes (at most kBodyPiece) are readable on sock, the
// peer closed, or an error is pending. Bytes that trickle in more slowly
// end the wait after a second at most, so they still move; false when
// limit ran out with nothing readable at all.
Result<bool> WaitForPiece(int sock, size_t want, Millis limit);

// Reads up to len bytes (at least one) from the non-blocking-read socket
// sock, gathering a piece first when nothing is there; 0 when the peer
// closed. Fails with ErrorKind::Timeout once no byte arrived for limit.
Result<size_t> RecvPiece(int sock, char* buf, size_t len, Millis limit);

}  // namespace pelmor::http
