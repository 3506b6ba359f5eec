/*
 * Forwards one request to the upstream on a fresh TCP connection. It rebuilds the request head,
 * streams the body (re-chunked when its length is unknown) and parses the answer head with Beast.
 * Then it either splices both sockets together for an accepted upgrade (101), or copies the
 * answer's headers and status into the writer and streams the body through it. Upstream
 * connections are never reused: the head asks for "Connection: close", and UniqueFd closes the
 * socket when ServeProxy returns.
 */
#include "net/reverse_proxy.h"

#include <utility>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "common/process_log.h"
#include "common/unique_fd.h"
#include "net/socket_io.h"

namespace pelmor::http {
namespace bhttp = boost::beast::http;
namespace {

// Bounds each single send or receive in this file, not a whole transfer.
constexpr Millis kIoLimit{30000};

// These headers describe one connection only, so they are dropped in both directions. The framing
// and upgrade headers that are needed are written anew by ServeProxy or by the writer. Names
// compare case-insensitively.
bool IsHopByHop(std::string_view name) {
  for (std::string_view h : {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate",
                             "Proxy-Authorization", "Te", "Trailer", "Transfer-Encoding", "Upgrade"})
    if (EqualFold(name, h)) return true;
  return false;
}

// Example: list "keep-alive, Upgrade" with token "upgrade" yields items "keep-alive" and
// "Upgrade", and the second matches. An empty list gives one empty item and returns false.
bool ContainsToken(std::string_view list, std::string_view token) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    std::string_view item = list.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    while (!item.empty() && item.front() == ' ') item.remove_prefix(1);
    while (!item.empty() && item.back() == ' ') item.remove_suffix(1);
    if (EqualFold(item, token)) return true;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return false;
}

// Tries every resolved address (IPv4 and IPv6, since no family is set) in order and returns the
// first connected socket. The error reported is the last connect's errno, or ECONNREFUSED if no
// socket could be made.
Result<int> Dial(const ProxyTarget& t) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string port = std::to_string(t.port);
  std::string where = t.host + ":" + port;
  if (int rc = getaddrinfo(t.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return Fail("dial tcp " + where + ": " + gai_strerror(rc));
  int lastErr = ECONNREFUSED;
  for (addrinfo* a = res; a; a = a->ai_next) {
    int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    if (::connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      freeaddrinfo(res);
      return fd;
    }
    lastErr = errno;
    ::close(fd);
  }
  freeaddrinfo(res);
  return Fail("dial tcp " + where + ": connect: " + Error::ErrnoText(lastErr));
}

// Copies bytes both ways until either side closes.
void Splice(int a, int b) {
  // Ends on an hour without traffic or on a poll failure. A hangup or error counts as readable, so
  // recv then returns 0 or fails and ends the splice.
  char buf[16 * 1024];
  pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
  for (;;) {
    int n = ::poll(fds, 2, 60 * 60 * 1000);
    if (n <= 0) return;
    for (int i = 0; i < 2; ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t got = ::recv(fds[i].fd, buf, sizeof buf, MSG_DONTWAIT);
      // MSG_DONTWAIT keeps a spurious wake-up from blocking here. The side is then just skipped
      // until the next poll.
      if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (got <= 0) return;
      // The send to the other side is blocking, so while it waits neither direction is read.
      if (!SendAll(fds[1 - i].fd, std::string_view(buf, static_cast<size_t>(got)), kIoLimit)) return;
    }
  }
}

}  // namespace

void ServeProxy(const ProxyTarget& target, Request& r, ResponseWriter& w) {
  auto dialed = Dial(target);
  if (!dialed) {
    LogLine("http: proxy error: " + dialed.error().message());
    w.WriteHeader(502);
    return;
  }
  UniqueFd upstream(*dialed);

  // Both conditions are needed because the filter below drops Connection and Upgrade. They are
  // written back explicitly only for an upgrade.
  bool upgrade = ContainsToken(r.headers.GetOr("Connection"), "upgrade") && r.headers.Has("Upgrade");
  // Uses the raw path and query, so the upstream sees the target as the client sent it, not
  // decoded.
  std::string head = r.method + " " + r.rawPath + (r.hasQuery ? "?" + r.rawQuery : "") + " HTTP/1.1\r\n";
  for (const auto& [k, v] : r.headers.All())
    if (!IsHopByHop(k)) head += k + ": " + v + "\r\n";
  head += "X-Forwarded-For: " + r.clientIP + "\r\n";
  if (upgrade) head += "Connection: Upgrade\r\nUpgrade: " + std::string(r.headers.GetOr("Upgrade")) + "\r\n";
  else head += "Connection: close\r\n";
  // Each body read becomes one chunk: 5 bytes "hello" are sent as "5\r\nhello\r\n", and
  // "0\r\n\r\n" ends the body.
  bool chunked = r.contentLength < 0;
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  // Answers 502 only while nothing has been sent to the client. Afterwards it can only log.
  auto fail = [&](const Error& e) {
    LogLine("http: proxy error: " + e.message());
    if (!w.Started()) w.WriteHeader(502);
  };
  if (auto st = SendAll(upstream.get(), head, kIoLimit); !st) return fail(st.error());

  // The request body, as it arrives.
  char buf[64 * 1024];
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    std::string_view data(buf, *n);
    Status st;
    if (chunked) {
      char size[32];
      snprintf(size, sizeof size, "%zx\r\n", *n);
      st = SendAll(upstream.get(), std::string(size) + std::string(data) + "\r\n", kIoLimit);
    } else {
      st = SendAll(upstream.get(), data, kIoLimit);
    }
    if (!st) return fail(st.error());
  }
  if (chunked) {
    if (auto st = SendAll(upstream.get(), "0\r\n\r\n", kIoLimit); !st) return fail(st.error());
  }

  // The answer's head.
  bhttp::response_parser<bhttp::buffer_body> parser;
  // Same head limit as the server's own. The body is unbounded because it is streamed, not held.
  parser.header_limit(1 << 20);
  parser.body_limit(std::numeric_limits<std::uint64_t>::max());
  // A HEAD answer carries Content-Length without a body. Without skip, the parser would wait for
  // body bytes that never come.
  if (r.method == "HEAD") parser.skip(true);
  std::string in;
  for (;;) {
    char chunk[16 * 1024];
    auto n = RecvSome(upstream.get(), chunk, sizeof chunk, kIoLimit);
    if (!n) return fail(n.error());
    if (*n == 0) return fail(Error("upstream closed before answering"));
    in.append(chunk, *n);
    boost::system::error_code ec;
    // The head is parsed from the start of `in` each time. On need_more nothing has been used, so
    // it is retried once more bytes have arrived.
    size_t used = parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    if (ec == bhttp::error::need_more) continue;
    if (ec) return fail(Error("malformed upstream answer: " + ec.message()));
    if (parser.is_header_done()) {
      // Whatever stays in `in` is the start of the body, or of the upgraded stream.
      in.erase(0, used);
      break;
    }
  }
  auto& res = parser.get();
  if (upgrade && res.result_int() == 101) {
    // Pass the switched connection through untouched.
    auto taken = w.Hijack();
    if (!taken) return fail(taken.error());
    // Rebuilt from the parsed fields with nothing filtered, since the client needs Connection and
    // Upgrade to complete the switch.
    std::string out = "HTTP/1.1 101 " + std::string(res.reason()) + "\r\n";
    for (const auto& f : res) out += std::string(f.name_string()) + ": " + std::string(f.value()) + "\r\n";
    // Bytes that arrived past the 101 head already belong to the new protocol and follow the head
    // unchanged.
    out += "\r\n" + in;
    if (!SendAll(taken->fd, out, kIoLimit)) return;
    // Bytes the client sent after its request head are forwarded before splicing starts.
    if (!taken->pending.empty() && !SendAll(upstream.get(), taken->pending, kIoLimit)) return;
    Splice(taken->fd, upstream.get());
    return;
  }
  // Content-Length passes through but Transfer-Encoding does not, so the writer chooses its own
  // framing for a chunked upstream body.
  for (const auto& f : res)
    if (!IsHopByHop(std::string(f.name_string()))) w.Header().Add(std::string(f.name_string()), std::string(f.value()));
  w.WriteHeader(res.result_int());

  // The answer's body, streamed.
  while (!parser.is_done()) {
    char out[64 * 1024];
    auto& body = parser.get().body();
    // With buffer_body, the parser writes decoded body bytes into `out` and shrinks body.size by
    // what it wrote. Example: 1000 bytes written leave size 64536, so produced is 1000.
    body.data = out;
    body.size = sizeof out;
    boost::system::error_code ec;
    size_t used = in.empty() ? 0 : parser.put(boost::asio::buffer(in.data(), in.size()), ec);
    in.erase(0, used);
    size_t produced = sizeof out - body.size;
    if (produced > 0 && !w.Write(std::string_view(out, produced))) return;
    // need_buffer means `out` filled up and need_more means more input is wanted. Any other error
    // ends the answer as it stands, because the status has already gone out.
    if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer) return;
    if (parser.is_done()) break;
    // Reads from upstream only when this pass produced nothing. Otherwise the loop runs again to
    // drain what `in` still holds.
    if (produced == 0 && (in.empty() || ec == bhttp::error::need_more)) {
      char chunk[64 * 1024];
      auto n = RecvSome(upstream.get(), chunk, sizeof chunk, kIoLimit);
      if (!n) return;
      if (*n == 0) {
        // put_eof completes a body delimited by connection close. The loop ends either way.
        parser.put_eof(ec);
        break;
      }
      in.append(chunk, *n);
    }
  }
}

}  // namespace pelmor::http
