#pragma once
// Forwards requests to one upstream HTTP server (the web client's
// development server) and copies its answers back, passing connection
// upgrades (its live-reload socket) straight through.

#include <string>

#include "net/request.h"
#include "net/response_writer.h"

namespace pelmor::http {

struct ProxyTarget {
  std::string host;  // e.g. "localhost"
  int port = 0;
};

// Answers 502 with an empty body, and logs, when the upstream cannot be reached.
void ServeProxy(const ProxyTarget& target, Request& r, ResponseWriter& w);

}  // namespace pelmor::http
