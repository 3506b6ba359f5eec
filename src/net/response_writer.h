#pragma once
// How a handler answers. Headers may be changed until the head is sent. The
// head goes out with the first body byte that leaves the buffer, with
// WriteHeader for a body-less answer, or when the handler returns.
//
// Like the common platform servers, the writer adds what the handler left
// out: Date; Content-Type sniffed from the first body bytes when no type was
// set; Content-Length when the whole body fit the buffer (otherwise chunked
// coding, unless the handler set Content-Length itself). For HEAD the body is
// dropped.

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/headers.h"

namespace pelmor::http {

class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts. Write without a prior
  // WriteHeader means 200.
  virtual void WriteHeader(int status) = 0;
  virtual Status Write(std::string_view data) = 0;
  // Like Write, for a few bytes that more of the body follows at once (a
  // file's header before its data): the connection may hold them back so
  // that they leave with what follows, not in a small packet of their own.
  virtual Status WriteMore(std::string_view data) { return Write(data); }
  // Writes the whole body at once: nothing is written after it. The
  // connection may then send it without copying, and code a JSON body in
  // gzip for a client that accepts it (Content-Length follows).
  virtual Status WriteAll(std::string_view body) { return Write(body); }
  // Sends count bytes of the open file fd starting at offset, straight from
  // the file to the socket. The handler must have set Content-Length.
  virtual Status SendFile(int fd, int64_t offset, int64_t count) = 0;

  // Takes the connection over (for a passed-through upgrade): returns its
  // socket and any bytes the client sent after the request head. The
  // handler then owns the conversation; the connection closes when the
  // handler returns.
  struct Hijacked {
    int fd = -1;
    std::string pending;
  };
  virtual Result<Hijacked> Hijack() { return Fail("hijack not supported"); }

  // Whether a status was chosen (the answer has begun).
  virtual bool Started() const = 0;
  virtual int StatusCode() const = 0;
  virtual int64_t BodyBytes() const = 0;
};

}  // namespace pelmor::http
