#pragma once
// The request log: one line per request on standard output, and the
// recovery report on standard error.

#include <chrono>
#include <string>

#include "net/request.h"
#include "server/router.h"

namespace pelmor::server {

struct RequestLogLine {
  std::chrono::system_clock::time_point end;
  int status = 0;
  std::chrono::nanoseconds elapsed{0};
  std::string clientIP;
  std::string method;
  std::string pathAndQuery;  // the query's token value already redacted
  std::string errors;
  bool colour = false;
};

std::string FormatRequestLogLine(const RequestLogLine& line);
// The logged path: the decoded path, then "?" and the raw query with the
// value of every `token` parameter replaced by "REDACTED".
std::string LoggedPath(const http::Request& r);

class LogBatch;

// Middleware writing the line after the request (colours only on a terminal):
// into batch when given, else straight to standard output.
Middleware NewRequestLogMiddleware(LogBatch* batch = nullptr);
// Middleware catching failures of later steps; answers 500 when nothing was sent.
Middleware NewRecoveryMiddleware();

}  // namespace pelmor::server
