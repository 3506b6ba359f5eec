#include "server/request_log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

#include "http/time_format.h"

namespace pelmor::server {
namespace {

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

std::string PadLeft(std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  return n >= width ? std::string(s) : std::string(width - n, ' ') + std::string(s);
}

std::string PadRight(std::string_view s, size_t width) {
  size_t n = RuneCount(s);
  return n >= width ? std::string(s) : std::string(s) + std::string(width - n, ' ');
}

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

bool ColourWanted() {
  const char* term = std::getenv("TERM");
  return isatty(1) && !(term && std::strcmp(term, "dumb") == 0);
}

void WriteOut(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    ssize_t n = ::write(fd, s.data() + off, s.size() - off);
    if (n <= 0) return;
    off += static_cast<size_t>(n);
  }
}

// Decodes one UTF-8 sequence; 0 length when invalid.
size_t DecodeRune(std::string_view s, size_t i, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
  if (n == 0 || i + n > s.size()) return 0;
  cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k) {
    unsigned char d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string QuoteForLog(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    uint32_t cp = 0;
    size_t n = DecodeRune(s, i, cp);
    if (n == 0) {
      unsigned char b = static_cast<unsigned char>(s[i]);
      out += "\\x";
      out.push_back(kHex[b >> 4]);
      out.push_back(kHex[b & 15]);
      ++i;
      continue;
    }
    if (n == 1) {
      char c = s[i];
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            out += "\\x";
            out.push_back(kHex[(c >> 4) & 15]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(c);
          }
      }
    } else if (cp < 0xA0 || cp == 0xAD || cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF) {
      // Control and format characters are written as escapes.
      char b[12];
      snprintf(b, sizeof b, "\\u%04x", cp);
      out += b;
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out += "\"";
  return out;
}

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
  std::string out = "[PELMOR] ";
  out += http::FormatLogTime(l.end);
  out += " |";
  out += l.colour ? StatusColour(l.status) : "";
  out += " ";
  out += status;
  out += " ";
  out += reset;
  out += "| ";
  out += PadLeft(http::FormatDuration(l.elapsed), 13);
  out += " | ";
  out += PadLeft(l.clientIP, 15);
  out += " |";
  out += l.colour ? MethodColour(l.method) : "";
  out += " ";
  out += PadRight(l.method, 7);
  out += " ";
  out += reset;
  out += " ";
  out += QuoteForLog(l.pathAndQuery);
  out += "\n";
  out += l.errors;
  return out;
}

Middleware NewRequestLogMiddleware() {
  bool colour = ColourWanted();
  return [colour](http::Request& r, http::ResponseWriter& w, const Next& next) {
    auto start = std::chrono::steady_clock::now();
    next();
    RequestLogLine line;
    line.end = std::chrono::system_clock::now();
    line.elapsed = std::chrono::steady_clock::now() - start;
    line.status = w.StatusCode();
    line.clientIP = r.clientIP;
    line.method = r.method;
    line.pathAndQuery = LoggedPath(r);
    for (size_t i = 0; i < r.errors.size(); ++i) {
      char num[32];
      snprintf(num, sizeof num, "Error #%02zu: ", i + 1);
      line.errors += num + r.errors[i] + "\n";
    }
    line.colour = colour;
    WriteOut(1, FormatRequestLogLine(line));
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
    report += "[Recovery] " + http::FormatLogTime(now) + " panic recovered:\n" + what + "\n\x1b[0m\n";
    WriteOut(2, report);
    if (!w.Started()) w.WriteHeader(500);
  };
}

}  // namespace pelmor::server
