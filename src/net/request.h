#pragma once
// One HTTP request as handlers see it. The connection layer fills it in;
// the router adds the path parameters.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "net/headers.h"

namespace pelmor::http {

// The request body, read as it arrives. Read returns 0 at the end of the
// body; an error means the connection broke or no byte came for the
// no-progress limit. The first Read sends "100 Continue" when the client
// asked for it.
class BodyReader {
 public:
  virtual ~BodyReader() = default;
  virtual Result<size_t> Read(std::span<char> buf) = 0;
  // Moves up to max body bytes into the file fd at offset; 0 at the end of
  // the body. The connection splices them from the socket where it can;
  // this default reads and writes them.
  virtual Result<size_t> ReadInto(int fd, int64_t offset, size_t max);

 protected:
  // ReadInto by reading into buf and writing from there.
  Result<size_t> CopyInto(int fd, int64_t offset, size_t max, std::span<char> buf);
};

struct Request {
  std::string method;
  std::string target;    // as sent: raw path and query
  std::string rawPath;   // the path as sent, still percent-encoded
  std::string path;      // the path after percent-decoding
  std::string rawQuery;  // after "?", without it; empty when none
  bool hasQuery = false; // a "?" was present
  Headers headers;
  std::string clientIP;       // the peer's host address in canonical text form
  int64_t contentLength = -1; // -1 when not known in advance (chunked)
  BodyReader* body = nullptr; // never null while a handler runs

  // Filled in by the router: ":name" and "*name" values, decoded.
  std::vector<std::pair<std::string, std::string>> params;
  // Error texts noted while handling, printed at the end of the log line.
  std::vector<std::string> errors;
  // Left by the quick test for the answer it admitted, so that nothing it
  // looked up is looked up again: the route found (the router's own), and
  // what that route's test found in memory (the route's own). The engine
  // never reads them.
  const void* route = nullptr;
  std::shared_ptr<const void> found;
  // The event loop answering (0, 1, ...), or -1 on a worker: a quick test
  // may keep state per loop, which no other loop then waits for.
  int lane = -1;

  std::string_view Param(std::string_view name) const {
    for (const auto& p : params)
      if (p.first == name) return p.second;
    return {};
  }
  // The first value of a query parameter after decoding, if present.
  std::optional<std::string> QueryValue(std::string_view key) const;
  // The first value, or "" when absent.
  std::string Query(std::string_view key) const { return QueryValue(key).value_or(""); }
};

// Percent-decoding of a query component ("+" is a blank). Returns nullopt for
// a malformed escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// Percent-decoding of a path ("+" stays). Returns nullopt for a malformed escape.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace pelmor::http
