// Raw bytes on a connection, served by the real connection code over a
// socketpair: nothing crashes, every request reaches the handler with a
// consistent head and the body it announced, and what goes back is a
// well-framed sequence of answers (one per request the handler saw, plus at
// most one closing error answer), whose header lines are only those the
// handler and the engine set, whatever the request put into them.
//
// The first input byte picks how the handler reads and answers and, with bit
// 4, a head limit large enough for single fields of over 64 KiB; the rest is
// what the client sends before it half-closes the connection.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "net/connection.h"
#include "net/http_server.h"

namespace {

using namespace pelmor;
using namespace std::chrono_literals;

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "check failed: %s\n", what);
    std::abort();
  }
}

struct Seen {
  std::vector<std::string> methods;  // of the requests the handler answered
};

void Handle(uint8_t mode, Seen& seen, http::Request& r, http::ResponseWriter& w) {
  seen.methods.push_back(r.method);
  Check(!r.method.empty(), "method is empty");
  Check(r.path == "*" || r.path.starts_with("/"), "path neither * nor absolute");
  if (!r.target.starts_with("http")) {
    std::string joined = r.rawPath + (r.hasQuery ? "?" + r.rawQuery : "");
    Check(joined == r.target, "raw path and query do not make the target");
  }
  // What the handlers read from the query.
  (void)r.QueryValue("token");
  (void)r.QueryValue("path");
  (void)r.headers.Get("Range");

  // Read the body in pieces of a size the input chooses; a body that was
  // read to its end has exactly the announced length.
  bool readBody = (mode & 1) == 0;
  int64_t got = 0;
  bool complete = false;
  if (readBody) {
    std::vector<char> buf(1 + (mode >> 5) * 97);
    for (;;) {
      auto n = r.body->Read(buf);
      if (!n) break;
      if (*n == 0) {
        complete = true;
        break;
      }
      Check(*n <= buf.size(), "read more than asked for");
      got += static_cast<int64_t>(*n);
    }
    if (complete && r.contentLength >= 0) Check(got == r.contentLength, "body length differs from Content-Length");
  }

  // The decoded path goes into a header as it stands, the way a careless
  // handler would pass on a client's file name.
  w.Header().Set("X-Path", r.path);
  switch ((mode >> 1) & 7) {
    case 0:
      (void)w.Write("ok");
      break;
    case 1: {  // larger than the writer's buffer: chunked
      std::string big(seen.methods.size() == 1 ? 40000 : 100, 'b');
      (void)w.Write(big);
      (void)w.Write("tail");
      break;
    }
    case 2:  // announces more than it sends
      w.Header().Set("Content-Length", "10");
      (void)w.Write("short");
      break;
    case 3:
      w.WriteHeader(204);
      Check(!w.Write("x"), "a 204 answer took a body");
      break;
    case 4:
      w.WriteHeader(304);
      break;
    case 5:
      w.Header().Set("Content-Length", "3");
      w.WriteHeader(200);
      (void)w.Write("abc");
      break;
    default:
      // Answer before the body was read: the engine settles the body.
      w.WriteHeader(400);
      (void)w.Write(std::to_string(got));
      break;
  }
}

// Everything the server sent until it closed.
std::string ReadAll(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t k = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (k <= 0) return out;
    out.append(buf, static_cast<size_t>(k));
  }
}

const std::set<std::string> kHeaderNames = {"date", "content-type", "content-length", "transfer-encoding",
                                            "connection", "x-path"};

std::string Lower(std::string_view s) {
  std::string o(s);
  for (char& c : o)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return o;
}

// Splits the answers off the stream and returns their status codes (1xx
// left out); aborts on a framing fault. An answer without a length runs to
// the end of the stream: the engine's own closing answers, and answers to
// HTTP/1.0 requests, which know no chunked coding.
std::vector<int> Answers(std::string_view s, const std::vector<std::string>& methods) {
  std::vector<int> answers;
  while (!s.empty()) {
    Check(s.starts_with("HTTP/1.1 "), "answer does not start with a status line");
    size_t end = s.find("\r\n\r\n");
    Check(end != std::string_view::npos, "answer head is not terminated");
    std::string_view head = s.substr(0, end + 2);
    s.remove_prefix(end + 4);
    int status = std::atoi(std::string(head.substr(9, 3)).c_str());
    Check(status >= 100 && status <= 599, "bad status code");
    if (status == 100) continue;
    std::optional<size_t> length;
    bool chunked = false;
    size_t lineStart = head.find("\r\n") + 2;
    while (lineStart < head.size()) {
      size_t lineEnd = head.find("\r\n", lineStart);
      std::string_view line = head.substr(lineStart, lineEnd - lineStart);
      lineStart = lineEnd + 2;
      size_t colon = line.find(": ");
      Check(colon != std::string_view::npos, "header line without a colon");
      std::string name = Lower(line.substr(0, colon));
      Check(kHeaderNames.count(name) == 1, "a header line nobody set");
      std::string_view value = line.substr(colon + 2);
      Check(value.find_first_of("\r\n") == std::string_view::npos, "line break inside a header value");
      if (name == "content-length") length = std::strtoull(std::string(value).c_str(), nullptr, 10);
      if (name == "transfer-encoding") chunked = value == "chunked";
    }
    bool isRaw = answers.size() >= methods.size();
    bool noBody = status == 204 || status == 304 || (!isRaw && methods[answers.size()] == "HEAD");
    answers.push_back(status);
    if (noBody) continue;
    if (chunked) {
      for (;;) {
        size_t eol = s.find("\r\n");
        Check(eol != std::string_view::npos, "chunk size line missing");
        size_t n = std::strtoull(std::string(s.substr(0, eol)).c_str(), nullptr, 16);
        s.remove_prefix(eol + 2);
        if (n == 0) {
          Check(s.starts_with("\r\n"), "chunked body not terminated");
          s.remove_prefix(2);
          break;
        }
        Check(s.size() >= n + 2, "chunk cut short");
        s.remove_prefix(n + 2);
      }
    } else if (length) {
      // An answer that sent less than it announced ends the connection.
      if (s.size() < *length) return answers;
      s.remove_prefix(*length);
    } else {
      return answers;
    }
  }
  return answers;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t mode = data[0];
  std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);

  // The connection is served on this thread: the input goes into the
  // socket first and the answers wait there, so the buffers must hold both
  // (the handler sends one large answer at most).
  int sv[2];
  Check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) == 0, "socketpair");
  int big = 1 << 20;
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  ::setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  if (::send(sv[0], input.data(), input.size(), MSG_DONTWAIT | MSG_NOSIGNAL) != static_cast<ssize_t>(input.size())) {
    ::close(sv[0]);
    ::close(sv[1]);
    return 0;
  }
  ::shutdown(sv[0], SHUT_WR);

  Seen seen;
  http::ServerLimits limits;
  // Small, to reach the 431 path often; or large, for long single fields.
  limits.headerLimit = (mode & 0x10) ? 128 * 1024 : 2048;
  limits.headTimeout = limits.idleTimeout = limits.progressTimeout = 3s;
  http::HttpServer server("127.0.0.1:0",
                          [&](http::Request& r, http::ResponseWriter& w) { Handle(mode, seen, r, w); }, limits);
  http::HttpServer::ConnSlot slot;
  slot.fd = sv[1];
  const auto start = std::chrono::steady_clock::now();
  http::ServeConnection(server, slot, "192.168.1.30");  // closes sv[1]
  Check(std::chrono::steady_clock::now() - start < 2500ms, "the connection waited for a client that had closed");
  std::string out = ReadAll(sv[0]);
  ::close(sv[0]);

  // One answer per handled request, then perhaps the engine's own refusal.
  auto answers = Answers(out, seen.methods);
  Check(answers.size() == seen.methods.size() ||
            (answers.size() == seen.methods.size() + 1 && (answers.back() == 400 || answers.back() == 431)),
        "answers and handled requests differ");
  return 0;
}
