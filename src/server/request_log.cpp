/*
 * Builds the request log and the failure report. The log middleware times the later steps, then
 * collects the status, client, method, the path with token values redacted and any errors recorded
 * on the request. It formats these into one padded, optionally coloured line, and either hands it
 * to a batch or writes it to standard output. The recovery middleware catches whatever the later
 * steps throw and writes a report to standard error. A broken pipe or connection reset reports the
 * request head with Authorization hidden; any other failure answers 500 if nothing was sent yet.
 */
#include "server/request_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "common/quote.h"
#include "common/time_format.h"
#include "server/log_batch.h"

namespace pelmor::server {
namespace {

// Counts UTF-8 code points by skipping continuation bytes (10xxxxxx), so "né" in three bytes
// counts 2 and non-ASCII columns still line up.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

// Text at or past width is appended whole, never cut.
void AppendPadLeft(std::string& out, std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  if (n < width) out.append(width - n, ' ');
  out.append(s);
}

void AppendPadRight(std::string& out, std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  out.append(s);
  if (n < width) out.append(width - n, ' ');
}

// Everything outside 100–499, including 0 and every 5xx, falls to the last colour.
const char* StatusColour(int status) {
  if (status >= 200 && status < 300) return "\x1b[97;42m";
  if ((status >= 100 && status < 200) || (status >= 300 && status < 400)) return "\x1b[90;47m";
  if (status >= 400 && status < 500) return "\x1b[90;43m";
  return "\x1b[97;41m";
}

const char* MethodColour(std::string_view m) {
  if (m == "GET") return "\x1b[97;44m";
  if (m == "POST") return "\x1b[97;46m";
  if (m == "PUT") return "\x1b[90;43m";
  if (m == "DELETE") return "\x1b[97;41m";
  if (m == "PATCH") return "\x1b[97;42m";
  if (m == "HEAD") return "\x1b[97;45m";
  if (m == "OPTIONS") return "\x1b[90;47m";
  return "";
}

// Colour needs standard output to be a terminal; an unset TERM still allows it, only "dumb"
// refuses it.
bool ColourWanted() {
  const char* term = std::getenv("TERM");
  return isatty(1) && !(term && std::strcmp(term, "dumb") == 0);
}

// Loops because write may take fewer bytes than asked; on an error or zero it stops silently and
// the rest is lost.
void WriteOut(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

}  // namespace

std::string LoggedPath(const http::Request& r) {
  std::string out = r.path;
  if (r.rawQuery.empty()) return out;
  out.push_back('?');
  std::string_view q = r.rawQuery;
  bool first = true;
  while (true) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    auto decoded = http::QueryUnescape(key);
    // The key is unescaped only for the comparison, and a key without '=' is kept. For example,
    // "a=1&%74oken=x" becomes "a=1&%74oken=REDACTED".
    if (eq != std::string_view::npos && decoded && *decoded == "token") {
      out.append(key).append("=REDACTED");
    } else {
      out.append(pair);
    }
    if (amp == std::string_view::npos) break;
    q = q.substr(amp + 1);
  }
  return out;
}

std::string FormatRequestLogLine(const RequestLogLine& l) {
  const char* reset = l.colour ? "\x1b[0m" : "";
  char status[8];
  snprintf(status, sizeof status, "%3d", l.status);
  // One buffer for the line: it is written for every request.
  std::string out;
  // A size guess covering the fixed fields, the quoted path (escaping can double it) and the
  // errors.
  out.reserve(112 + 2 * l.pathAndQuery.size() + l.errors.size());
  out += "[PELMOR] ";
  out += FormatLogTime(l.end);
  out += " |";
  out += l.colour ? StatusColour(l.status) : "";
  out += " ";
  out += status;
  out += " ";
  out += reset;
  out += "| ";
  AppendPadLeft(out, FormatDuration(l.elapsed), 13);
  out += " | ";
  AppendPadLeft(out, l.clientIP, 15);
  out += " |";
  out += l.colour ? MethodColour(l.method) : "";
  out += " ";
  AppendPadRight(out, l.method, 7);
  out += " ";
  out += reset;
  out += " ";
  out += QuoteWithEscapes(l.pathAndQuery);
  out += "\n";
  out += l.errors;
  return out;
}

Middleware NewRequestLogMiddleware(LogBatch* batch) {
  bool colour = ColourWanted();
  return [colour, batch](http::Request& r, http::ResponseWriter& w, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    RequestLogLine line;
    line.end = std::chrono::system_clock::now();
    // Covers only next(), so the time spent formatting and writing this line is not counted.
    line.elapsed = std::chrono::steady_clock::now() - start;
    line.status = w.StatusCode();
    line.clientIP = r.clientIP;
    line.method = r.method;
    line.pathAndQuery = LoggedPath(r);
    // Numbers start at 1 with two digits, one per line under the request line: "Error #01: …".
    for (size_t i = 0; i < r.errors.size(); ++i) {
      char num[32];
      snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
      line.errors += num + r.errors[i] + "\n";
    }
    line.colour = colour;
    if (batch) batch->Append(FormatRequestLogLine(line));
    else WriteOut(1, FormatRequestLogLine(line));
  };
}

Middleware NewRecoveryMiddleware() {
  return [](http::Request& r, http::ResponseWriter& w, const Next& next) {
    std::string what;
    try {
      next();
      return;
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
      what = "unknown failure";
    }
    auto now = std::chrono::system_clock::now();
    time_t t = std::chrono::system_clock::to_time_t(now);
    tm local{};
    localtime_r(&t, &local);
    char prefix[32];
    strftime(prefix, sizeof prefix, "%Y/%m/%d %H:%M:%S ", &local);
    // A dropped connection is recognised only by the exception text.
    bool broken = what.find("broken pipe") != std::string::npos ||
                  what.find("connection reset by peer") != std::string::npos;
    std::string report = "\n\n\x1b[31m";
    report += prefix;
    if (broken) {
      // The request head, with the credentials hidden.
      std::string head = r.method + " " + r.target + " HTTP/1.1\r\n";
      for (const auto& [k, v] : r.headers.All())
        head += k + ": " + (http::EqualFold(k, "Authorization") ? std::string("*") : v) + "\r\n";
      report += what + "\n" + head + "\x1b[0m\n";
      WriteOut(2, report);
      return;
    }
    report += "[Recovery] " + FormatLogTime(now) + " panic recovered:\n" + what + "\n\x1b[0m\n";
    WriteOut(2, report);
    // Once the header has gone out, a status can no longer be changed, so only the report remains.
    if (!w.Started()) w.WriteHeader(500);
  };
}

}  // namespace pelmor::server
