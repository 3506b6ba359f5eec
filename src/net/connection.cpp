#include "net/connection.h"

#include <utility>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include <boost/beast/http/error.hpp>

#include "common/process_log.h"
#include "net/accept_encoding.h"
#include "net/answer_coding.h"
#include "net/body_pipe.h"
#include "net/body_wait.h"
#include "net/sniff.h"
#include "net/socket_io.h"
#include "net/status_text.h"
#include "common/time_format.h"

namespace pelmor::http {
namespace bhttp = boost::beast::http;
using Clock = std::chrono::steady_clock;
using std::chrono::duration_cast;

std::string CanonicalPeerAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
    return text;
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], text, sizeof text);
      return text;
    }
    inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
    return text;
  }
  return "";
}

namespace {

constexpr size_t kResponseBuffer = 16 * 1024;
// The most a body read asks the socket for in one call.
constexpr size_t kMaxBodyRecv = 1 << 20;
constexpr int64_t kMaxDrain = 256 * 1024;
// ReadInto's buffer for the body bytes that came with the head.
constexpr size_t kScratch = 1 << 20;

using Parser = RequestParser;

class ConnBodyReader : public BodyReader {
 public:
  ConnBodyReader(int fd, InputBuffer& in, Parser& parser, const ServerLimits& limits, bool expectContinue)
      : fd_(fd), in_(in), parser_(parser), limits_(limits), expectContinue_(expectContinue) {}

  Result<size_t> Read(std::span<char> out) override {
    if (!direct_ && !out.empty() && CanGoDirect()) {
      if (auto st = GoDirect(); !st) return Fail(st.error());
    }
    if (direct_) return ReadDirect(out, true);
    return ReadMore(out, true);
  }

  // Reads from what already arrived only: 0 when that ran out (or at the end).
  Result<size_t> ReadArrived(std::span<char> out) {
    if (direct_) return ReadDirect(out, false);
    return ReadMore(out, false);
  }

  // Once the buffered bytes are used, a body of known length goes from the
  // socket into the file by splice. From then on the parser is bypassed:
  // no read asks the socket for more than the body's rest, so the next
  // request's bytes stay there.
  Result<size_t> ReadInto(int fd, int64_t offset, size_t max) override {
    if (failed_) return Fail(*failed_);
    if (Done() || max == 0) return 0;
    if (!direct_) {
      if (!CanGoDirect()) {
        // What already arrived with the head: through the parser, in one
        // buffer kept for the whole body.
        if (scratch_.empty()) scratch_.resize(kScratch);
        return CopyInto(fd, offset, max, scratch_);
      }
      if (auto st = GoDirect(); !st) return Fail(st.error());
    }
    if (remaining_ == 0) return 0;
    auto n = pipe_.Move(fd_, fd, offset, static_cast<size_t>(std::min<uint64_t>(max, remaining_)),
                        limits_.progressTimeout);
    if (!n || *n == 0) pipe_.Settle();
    if (!n) return Remember(n.error());
    if (*n == 0) return Remember(Error("unexpected EOF", ErrorKind::Closed));
    if ((remaining_ -= *n) == 0) pipe_.Settle();
    return *n;
  }

  bool Done() const { return parser_.is_done() || (direct_ && remaining_ == 0); }
  bool Failed() const { return failed_.has_value(); }
  bool ContinueOwed() const { return expectContinue_ && !sentContinue_; }

 private:
  // Once the buffered bytes are used, a body of known length needs the
  // parser no more: reads go from the socket straight into the caller's
  // buffer, one copy instead of two.
  bool CanGoDirect() const {
    return !failed_ && in_.Empty() && !parser_.is_done() && !parser_.chunked() &&
           parser_.content_length_remaining().has_value();
  }
  Status GoDirect() {
    if (auto st = SendContinue(); !st) return st;
    direct_ = true;
    remaining_ = *parser_.content_length_remaining();
    return {};
  }

  Result<size_t> ReadMore(std::span<char> out, bool mayWait) {
    if (failed_) return Fail(*failed_);
    if (parser_.is_done() || out.empty()) return 0;
    if (auto st = SendContinue(); !st) return Fail(st.error());
    for (;;) {
      if (!in_.Empty()) {
        parser_.LendBuffer(out);
        boost::system::error_code ec;
        auto data = in_.Data();
        size_t used = parser_.put(boost::asio::buffer(data.data(), data.size()), ec);
        in_.Consume(used);
        size_t produced = parser_.Produced();
        if (ec && ec != bhttp::error::need_more && ec != bhttp::error::need_buffer)
          return Remember(Error("malformed request body: " + ec.message()));
        if (produced > 0) return produced;
        if (parser_.is_done()) return 0;
        if (used > 0 && ec != bhttp::error::need_more) continue;
      }
      if (!mayWait) return 0;
      auto n = in_.Fill(fd_, limits_.progressTimeout,
                        std::clamp(out.size(), InputBuffer::kReadChunk / 4, kMaxBodyRecv));
      if (!n) return Remember(n.error());
      if (*n == 0) return Remember(Error("unexpected EOF", ErrorKind::Closed));
    }
  }

  Status SendContinue() {
    if (!expectContinue_ || sentContinue_) return {};
    sentContinue_ = true;
    auto st = SendAll(fd_, "HTTP/1.1 100 Continue\r\n\r\n", limits_.progressTimeout);
    if (!st) return Remember(st.error());
    return {};
  }

  // The body's rest straight from the socket, never past its end.
  Result<size_t> ReadDirect(std::span<char> out, bool mayWait) {
    if (failed_) return Fail(*failed_);
    if (remaining_ == 0 || out.empty()) return 0;
    if (!mayWait) {
      auto ready = WaitReadable(fd_, Millis(0));
      if (!ready || !*ready) return 0;
    }
    auto n = RecvPiece(fd_, out.data(), static_cast<size_t>(std::min<uint64_t>(out.size(), remaining_)),
                       limits_.progressTimeout);
    if (!n) return Remember(n.error());
    if (*n == 0) return Remember(Error("unexpected EOF", ErrorKind::Closed));
    remaining_ -= *n;
    return *n;
  }

  std::unexpected<Error> Remember(Error e) {
    failed_ = e;
    return Fail(std::move(e));
  }
  int fd_;
  InputBuffer& in_;
  Parser& parser_;
  const ServerLimits& limits_;
  bool expectContinue_;
  bool sentContinue_ = false;
  std::optional<Error> failed_;
  bool direct_ = false;     // the parser is bypassed: see CanGoDirect
  uint64_t remaining_ = 0;  // of the body, while direct_
  BodyPipe pipe_;
  std::vector<char> scratch_;  // for ReadInto before the body goes direct
};

// Header fields are written the way the common platform servers write them,
// so that a value taken from the request (a file name, say) cannot start a
// header line or an answer of its own: fields with a name that is not a
// token are dropped, line breaks in values become blanks, and blanks and
// tabs around a value go.
constexpr std::array<bool, 256> kTokenChar = [] {
  std::array<bool, 256> t{};
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (unsigned char c : std::string_view("!#$%&'*+-.^_`|~")) t[c] = true;
  return t;
}();

bool IsFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!kTokenChar[c]) return false;
  return true;
}

void AppendFieldValue(std::string& out, std::string_view v) {
  size_t begin = 0, end = v.size();
  auto blankish = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (begin < end && blankish(v[begin])) ++begin;
  while (end > begin && blankish(v[end - 1])) --end;
  v = v.substr(begin, end - begin);
  // Appended whole: every answer writes a few long fixed values, and a
  // line break inside one is rare.
  const size_t at = out.size();
  out.append(v);
  if (!v.empty() && (std::memchr(v.data(), '\r', v.size()) || std::memchr(v.data(), '\n', v.size())))
    std::replace_if(out.begin() + static_cast<std::ptrdiff_t>(at), out.end(),
                    [](char c) { return c == '\r' || c == '\n'; }, ' ');
}

// The Date field's text: made once a second on each thread.
std::string_view DateNow() {
  thread_local time_t madeAt = -1;
  thread_local std::string text;
  const time_t now = time(nullptr);
  if (now != madeAt) {
    text = FormatHTTPDate(now);
    madeAt = now;
  }
  return text;
}

class ConnResponseWriter : public ResponseWriter {
 public:
  ConnResponseWriter(int fd, InputBuffer& in, const ServerLimits& limits, const Headers& request, bool isHead,
                     bool http10, HttpServer& server, ConnBodyReader& body, SendSetup& sendSetup)
      : fd_(fd),
        in_(in),
        limits_(limits),
        request_(request),
        isHead_(isHead),
        http10_(http10),
        server_(server),
        body_(body),
        sendSetup_(sendSetup) {}

  Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    if (status_ == 0) status_ = status;
  }
  Status Write(std::string_view data) override { return WriteBody(data, 0); }
  Status WriteMore(std::string_view data) override { return WriteBody(data, MSG_MORE); }
  Status WriteBody(std::string_view data, int flags) {
    if (status_ == 0) status_ = 200;
    if (failed_) return Fail(*failed_);
    if (whole_) return Fail("http: write after the whole body");
    if (!BodyAllowedForStatus(status_))
      return Fail("http: request method or response status code does not allow body");
    bodyBytes_ += static_cast<int64_t>(data.size());
    if (isHead_) return {};
    if (headSent_) return SendBody(data, flags);
    buffer_.append(data);
    // A collected answer stays whole, so it always carries its length.
    if (!collect_ && buffer_.size() >= kResponseBuffer) return SendHead(false, flags, buffer_);
    return {};
  }
  Status WriteAll(std::string_view body) override {
    if (headSent_ || bodyBytes_ > 0 || failed_ || whole_) return Write(body);
    if (status_ == 0) status_ = 200;
    if (!BodyAllowedForStatus(status_))
      return Fail("http: request method or response status code does not allow body");
    std::string coded;
    if (CodingFollowsRequest(status_, header_, body.size())) {
      header_.Add("Vary", "Accept-Encoding");
      if (ChooseContentCoding(request_, {.gzip = true}) == ContentCoding::Gzip) {
        if (auto gz = GzipBody(body)) {
          coded = std::move(*gz);
          body = coded;
          header_.Set("Content-Encoding", "gzip");
          header_.Set("Content-Length", std::to_string(body.size()));
        }
      }
    }
    bodyBytes_ += static_cast<int64_t>(body.size());
    whole_ = true;
    // The head and the whole body leave in one call, the body not copied.
    return SendHead(true, 0, isHead_ ? std::string_view() : body);
  }
  Status SendFile(int fd, int64_t offset, int64_t count) override {
    if (collect_) return CollectFile(fd, offset, count);
    if (status_ == 0) status_ = 200;
    if (failed_) return Fail(*failed_);
    if (whole_) return Fail("http: write after the whole body");
    if (!headSent_) {
      // The head waits in the socket for the file's first bytes, so both
      // leave in one segment.
      auto st = SendHead(false, !isHead_ && count > 0 && !chunked_ ? MSG_MORE : 0, buffer_);
      if (!st) return st;
    }
    // The send buffer is sized for the rest of the answer, once: an archive
    // sends many files, each of which alone would get a smaller buffer.
    const int64_t ahead = declaredLength_ >= 0 ? declaredLength_ - bodyBytes_ : count;
    bodyBytes_ += count;
    if (isHead_ || count <= 0) return {};
    if (chunked_) return Fail("sendfile needs a Content-Length");
    auto st = SendFileAll(fd_, fd, offset, count, limits_.progressTimeout, ahead, sendSetup_);
    if (!st) return Remember(st.error());
    return {};
  }
  Result<Hijacked> Hijack() override {
    if (headSent_) return Fail("hijack after the answer began");
    if (collect_) return Fail("hijack of an answer made on the event loop");
    hijacked_ = true;
    Hijacked h;
    h.fd = fd_;
    h.pending = std::string(in_.Data());
    in_.Consume(in_.Data().size());
    return h;
  }
  bool IsHijacked() const { return hijacked_; }

  bool Started() const override { return status_ != 0; }
  int StatusCode() const override { return status_ == 0 ? 200 : status_; }
  int64_t BodyBytes() const override { return bodyBytes_; }

  // Completes the answer after the handler returned.
  Status Finish() {
    if (hijacked_) return {};
    if (status_ == 0) status_ = 200;
    if (failed_) return Fail(*failed_);
    if (!headSent_) return SendHead(true, 0, buffer_);
    if (chunked_) {
      auto st = SendAll(fd_, "0\r\n\r\n", limits_.progressTimeout);
      if (!st) return Remember(st.error());
    }
    if (declaredLength_ >= 0 && !isHead_ && declaredLength_ != bodyBytes_) closeAfter_ = true;
    return {};
  }

  bool CloseAfter() const { return closeAfter_ || failed_.has_value(); }
  void ForceClose() { closeAfter_ = true; }
  // The answer is appended to out instead of being sent: the event loop
  // answers this way and sends without waiting.
  void CollectInto(std::string& out) { collect_ = &out; }

 private:
  std::unexpected<Error> Remember(Error e) {
    failed_ = e;
    return Fail(std::move(e));
  }

  // Everything that leaves goes through here: to the socket, or to the
  // collected answer.
  Status Out(iovec* iov, int n, int flags = 0) {
    if (collect_) {
      for (int i = 0; i < n; ++i) collect_->append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
      return {};
    }
    auto st = SendAll(fd_, iov, n, limits_.progressTimeout, flags);
    if (!st) return Remember(st.error());
    return {};
  }

  // A quick route that sends a file anyway (a small one): its bytes join the
  // collected answer.
  Status CollectFile(int fd, int64_t offset, int64_t count) {
    std::string bytes(static_cast<size_t>(std::max<int64_t>(count, 0)), '\0');
    size_t got = 0;
    while (got < bytes.size()) {
      ssize_t n = ::pread(fd, bytes.data() + got, bytes.size() - got, offset + static_cast<int64_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Remember(Error::FromErrno("read", "", errno));
      if (n == 0) return Remember(Error("sendfile: unexpected end of file"));
      got += static_cast<size_t>(n);
    }
    return Write(bytes);
  }

  // Before answering, the unread rest of a small request body is consumed
  // so the connection can be reused; a large rest closes it instead.
  void SettleRequestBody() {
    if (body_.Done() || body_.Failed()) {
      if (body_.Failed()) closeAfter_ = true;
      return;
    }
    if (body_.ContinueOwed()) {
      closeAfter_ = true;
      return;
    }
    char scratch[16 * 1024];
    if (status_ == 401 || status_ == 403 || status_ == 413) {
      // A refused client's body (by a guard, or for its size) is not waited
      // for: what already arrived is skipped, and if more is due the
      // connection closes.
      for (;;) {
        auto n = body_.ReadArrived(scratch);
        if (!n || *n == 0) break;
      }
      if (!body_.Done()) closeAfter_ = true;
      return;
    }
    int64_t drained = 0;
    while (drained <= kMaxDrain) {
      auto n = body_.Read(scratch);
      if (!n) { closeAfter_ = true; return; }
      if (*n == 0) return;
      drained += static_cast<int64_t>(*n);
    }
    closeAfter_ = true;
  }

  // Sends the head, then body: the buffered bytes, or a whole body given
  // by WriteAll.
  Status SendHead(bool final, int flags, std::string_view body) {
    headSent_ = true;
    SettleRequestBody();
    if (server_.Closing()) closeAfter_ = true;
    std::string head;
    head.reserve(256 + header_.All().size() * 48);
    head.append("HTTP/1.1 ").append(std::to_string(status_)).append(" ").append(StatusText(status_)).append("\r\n");
    bool bodyAllowed = BodyAllowedForStatus(status_);
    bool hasType = header_.Has("Content-Type");
    auto cl = header_.Get("Content-Length");
    bool hasTE = header_.Has("Transfer-Encoding");
    if (cl) {
      try {
        declaredLength_ = std::stoll(std::string(*cl));
      } catch (...) {
        declaredLength_ = -1;
      }
    }
    for (const auto& [k, v] : header_.All()) {
      if (!IsFieldName(k)) continue;
      head.append(k).append(": ");
      AppendFieldValue(head, v);
      head.append("\r\n");
    }
    if (!header_.Has("Date")) head.append("Date: ").append(DateNow()).append("\r\n");
    if (bodyAllowed && !hasType && !hasTE && !body.empty())
      head.append("Content-Type: ").append(DetectContentType(body.substr(0, 512))).append("\r\n");
    if (bodyAllowed && !cl && !hasTE) {
      if (final) {
        if (!isHead_ || bodyBytes_ > 0) head.append("Content-Length: ").append(std::to_string(bodyBytes_)).append("\r\n");
      } else if (http10_) {
        // HTTP/1.0 knows no chunked coding: the body runs until the close.
        closeAfter_ = true;
      } else if (!isHead_) {
        chunked_ = true;
        head.append("Transfer-Encoding: chunked\r\n");
      }
    }
    if (!bodyAllowed || isHead_) body = {};
    if (closeAfter_ && !header_.Has("Connection")) head.append("Connection: close\r\n");
    head.append("\r\n");

    if (final && declaredLength_ >= 0 && !isHead_ && bodyAllowed && declaredLength_ != bodyBytes_) closeAfter_ = true;

    std::string chunkHead;
    iovec iov[4];
    int n = 0;
    iov[n++] = {head.data(), head.size()};
    if (!body.empty()) {
      if (chunked_) {
        chunkHead = ToHex(body.size()) + "\r\n";
        iov[n++] = {chunkHead.data(), chunkHead.size()};
      }
      iov[n++] = {const_cast<char*>(body.data()), body.size()};
      if (chunked_) iov[n++] = {const_cast<char*>("\r\n"), 2};
    }
    auto st = Out(iov, n, chunked_ ? 0 : flags);
    buffer_.clear();
    buffer_.shrink_to_fit();
    return st;
  }

  Status SendBody(std::string_view data, int flags) {
    if (data.empty()) return {};
    if (!chunked_) {
      iovec v{const_cast<char*>(data.data()), data.size()};
      return Out(&v, 1, flags);
    }
    std::string chunkHead = ToHex(data.size()) + "\r\n";
    iovec iov[3] = {{chunkHead.data(), chunkHead.size()},
                    {const_cast<char*>(data.data()), data.size()},
                    {const_cast<char*>("\r\n"), 2}};
    return Out(iov, 3);
  }

  static std::string ToHex(size_t v) {
    char b[32];
    snprintf(b, sizeof b, "%zx", v);
    return b;
  }

  int fd_;
  InputBuffer& in_;
  const ServerLimits& limits_;
  const Headers& request_;
  bool isHead_;
  bool http10_;
  bool hijacked_ = false;
  HttpServer& server_;
  ConnBodyReader& body_;
  SendSetup& sendSetup_;
  Headers header_;
  int status_ = 0;
  bool headSent_ = false;
  bool whole_ = false;  // WriteAll sent the body
  bool chunked_ = false;
  bool closeAfter_ = false;
  int64_t declaredLength_ = -1;
  int64_t bodyBytes_ = 0;
  std::string buffer_;
  std::string* collect_ = nullptr;
  std::optional<Error> failed_;
};

// Closing with unread request bytes would reset the connection and could
// take the answer with it: stop sending, then discard what still comes for
// a short, bounded while.
void LingerBeforeClose(int fd) {
  ::shutdown(fd, SHUT_WR);
  const auto until = Clock::now() + std::chrono::milliseconds(500);
  char scratch[64 * 1024];
  for (size_t discarded = 0; discarded < (8u << 20);) {
    auto left = duration_cast<Millis>(until - Clock::now());
    if (left.count() <= 0) break;
    auto n = RecvSome(fd, scratch, sizeof scratch, left);
    if (!n || *n == 0) break;
    discarded += *n;
  }
}

// An answer the connection layer writes by itself before closing.
void WriteRaw(int fd, int status, std::string_view body, const ServerLimits& limits) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(StatusText(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  out.append(body);
  if (SendAll(fd, out, limits.progressTimeout)) LingerBeforeClose(fd);
}

// Splits the request target into raw path and query.
bool SplitTarget(std::string_view target, Request& r) {
  if (target == "*") {
    r.rawPath = r.path = "*";
    return true;
  }
  // Absolute form: drop scheme and authority.
  if (target.starts_with("http://") || target.starts_with("https://")) {
    size_t start = target.find("//") + 2;
    size_t slash = target.find_first_of("/?", start);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.starts_with("?")) {
      r.rawPath = "/";
      r.hasQuery = true;
      r.rawQuery = std::string(target.substr(1));
      r.path = "/";
      return true;
    }
  }
  if (!target.starts_with("/")) return false;
  size_t q = target.find('?');
  r.rawPath = std::string(target.substr(0, q));
  if (q != std::string_view::npos) {
    r.hasQuery = true;
    r.rawQuery = std::string(target.substr(q + 1));
  }
  auto decoded = PathUnescape(r.rawPath);
  if (!decoded) return false;
  r.path = std::move(*decoded);
  return true;
}

// Moves the parsed head into req; false when it cannot be served (a bad
// target, or HTTP/1.1 without Host).
bool TakeHead(Connection& c, Request& req) {
  Parser& parser = *c.parser;
  req.method = std::move(parser.method);
  req.target = std::move(parser.target);
  req.clientIP = c.clientIP;
  req.headers = std::move(parser.headers);
  if (!SplitTarget(req.target, req)) return false;
  // HTTP/1.1 makes Host mandatory.
  if (parser.version >= 11 && !req.headers.Has("Host")) return false;
  if (auto cl = parser.content_length()) req.contentLength = static_cast<int64_t>(*cl);
  else if (!parser.chunked()) req.contentLength = 0;
  return true;
}

// Undoes TakeHead, for a request the event loop leaves to a worker.
void GiveBackHead(Connection& c, Request& req) {
  c.parser->method = std::move(req.method);
  c.parser->target = std::move(req.target);
  c.parser->headers = std::move(req.headers);
}

// Answers the request taken from the parser; false when the connection must
// close afterwards. With collect, the answer is appended there unsent.
bool Answer(HttpServer& server, Connection& c, Request& req, std::string* collect) {
  const int fd = c.fd;
  const ServerLimits& limits = server.limits();
  Parser& parser = *c.parser;
  const int version = parser.version;
  bool expectContinue = false;
  if (auto e = req.headers.Get("Expect")) expectContinue = EqualFold(*e, "100-continue");
  bool keepAlive = parser.keep_alive();

  ConnBodyReader body(fd, c.in, parser, limits, expectContinue && version >= 11);
  req.body = &body;
  ConnResponseWriter w(fd, c.in, limits, req.headers, req.method == "HEAD", version < 11, server, body, c.sendSetup);
  if (collect) w.CollectInto(*collect);
  if (!keepAlive) w.ForceClose();  // answered with "Connection: close"
  server.handler()(req, w);
  auto finished = w.Finish();
  if (w.IsHijacked()) return false;
  const bool reusable = finished && !w.CloseAfter() && keepAlive && !server.Closing() && body.Done();
  // An answer sent before its request's body was read (a refusal) must not
  // be lost to a reset when the connection closes on the unread rest.
  if (!reusable && finished && !body.Done() && !body.Failed()) LingerBeforeClose(fd);
  return reusable;
}

// Answers the request whose head the parser holds; false when the
// connection must close afterwards.
bool ServeOne(HttpServer& server, Connection& c) {
  const bool noBody = c.parser->is_done();
  Request req;
  if (!TakeHead(c, req)) {
    WriteRaw(c.fd, 400, "400 Bad Request", server.limits());
    return false;
  }
  // What the quick test finds (the route, a thumbnail kept in memory) serves
  // a worker as well as the loop: a connection a worker keeps after an
  // answer has its next requests answered here, never seen by the loop.
  const auto& quick = server.quickTest();
  c.lastWasQuick = quick && noBody && quick(req);
  return Answer(server, c, req, nullptr);
}

// Answers a head that cannot be served; always closes.
void Refuse(HeadProgress p, Connection& c, const ServerLimits& limits) {
  if (p == HeadProgress::TooLarge) WriteRaw(c.fd, 431, "431 Request Header Fields Too Large", limits);
  else WriteRaw(c.fd, 400, "400 Bad Request", limits);
}

// The requests of one connection, one after another, waiting for each on
// this thread, until it should close.
void ServeRequests(HttpServer& server, Connection& c) {
  const ServerLimits& limits = server.limits();
  bool first = true;
  for (;;) {
    // Wait for the next request's first byte.
    if (c.in.Empty()) {
      if (server.Closing()) return;
      auto ready = WaitReadable(c.fd, first ? limits.headTimeout : limits.idleTimeout);
      if (!ready || !*ready) return;
      auto n = c.in.Fill(c.fd, limits.headTimeout);
      if (!n || *n == 0) return;
    }
    first = false;
    // Read and parse the head within the head limit.
    const auto headDeadline = Clock::now() + limits.headTimeout;
    HeadProgress p;
    while ((p = ParseHead(c, limits)) == HeadProgress::NeedMore) {
      auto left = duration_cast<Millis>(headDeadline - Clock::now());
      if (left.count() <= 0) return;
      auto n = c.in.Fill(c.fd, left);
      if (!n || *n == 0) return;
    }
    if (p != HeadProgress::Complete) return Refuse(p, c, limits);
    if (!ServeOne(server, c)) return;
    c.parser.reset();
  }
}

}  // namespace

HeadProgress ParseHead(Connection& c, const ServerLimits& limits) {
  if (!c.parser) {
    c.parser.emplace();
    c.parser->header_limit(static_cast<std::uint32_t>(limits.headerLimit));
    // Boost 1.74 compares a disabled limit wrongly against Content-Length,
    // so the largest limit stands for "none".
    c.parser->body_limit(std::numeric_limits<std::uint64_t>::max());
  } else if (c.parser->is_header_done()) {
    return HeadProgress::Complete;  // what follows is the body's
  }
  for (;;) {
    boost::system::error_code ec;
    auto data = c.in.Data();
    size_t used = c.parser->put(boost::asio::buffer(data.data(), data.size()), ec);
    c.in.Consume(used);
    if (!ec) {
      if (c.parser->is_header_done()) return HeadProgress::Complete;
      if (used == 0) return HeadProgress::NeedMore;
      continue;
    }
    if (ec == bhttp::error::header_limit) return HeadProgress::TooLarge;
    if (ec != bhttp::error::need_more) return HeadProgress::Bad;
    if (c.in.Data().size() > limits.headerLimit) return HeadProgress::TooLarge;
    return HeadProgress::NeedMore;
  }
}

bool ServeArrived(HttpServer& server, Connection& c) {
  // Answers the loop made but could not send without waiting go first.
  if (!c.out.empty()) {
    if (!SendAll(c.fd, c.out, server.limits().progressTimeout)) return false;
    std::string().swap(c.out);
  }
  if (c.closeAfterOut) return false;
  // Whatever a parser or a handler throws ends this connection, never the process.
  try {
    for (;;) {
      HeadProgress p = ParseHead(c, server.limits());
      if (p == HeadProgress::NeedMore) return true;
      if (p != HeadProgress::Complete) {
        Refuse(p, c, server.limits());
        return false;
      }
      if (!ServeOne(server, c)) return false;
      c.parser.reset();
      if (c.in.Empty()) return true;
    }
  } catch (const std::exception& e) {
    LogLine("http: connection from " + c.clientIP + " ended by an error: " + e.what());
  } catch (...) {
    LogLine("http: connection from " + c.clientIP + " ended by an unknown error");
  }
  return false;
}

QuickOutcome ServeQuick(HttpServer& server, Connection& c, int lane) {
  const auto& quick = server.quickTest();
  if (!quick) return QuickOutcome::Handoff;
  try {
    for (;;) {
      HeadProgress p = ParseHead(c, server.limits());
      if (p == HeadProgress::NeedMore) return QuickOutcome::Waiting;
      if (p != HeadProgress::Complete) return QuickOutcome::Handoff;
      // A request with a body would have the loop wait for it.
      if (!c.parser->is_done()) return QuickOutcome::Handoff;
      Request req;
      req.lane = lane;
      if (!TakeHead(c, req) || !quick(req)) {
        GiveBackHead(c, req);
        return QuickOutcome::Handoff;
      }
      if (!Answer(server, c, req, &c.out)) return QuickOutcome::Close;
      c.parser.reset();
      if (c.in.Empty()) return QuickOutcome::Waiting;
    }
  } catch (const std::exception& e) {
    LogLine("http: connection from " + c.clientIP + " ended by an error: " + e.what());
  } catch (...) {
    LogLine("http: connection from " + c.clientIP + " ended by an unknown error");
  }
  c.out.clear();
  return QuickOutcome::Close;
}

FlushOutcome SendCollected(Connection& c) {
  size_t sent = 0;
  while (sent < c.out.size()) {
    ssize_t n = ::send(c.fd, c.out.data() + sent, c.out.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      c.out.erase(0, sent);
      return FlushOutcome::Blocked;
    }
    return FlushOutcome::Failed;
  }
  // A large answer's buffer is not kept for the idle time.
  if (c.out.capacity() > 64 * 1024) std::string().swap(c.out);
  else c.out.clear();
  return FlushOutcome::Sent;
}

void ServeConnection(HttpServer& server, HttpServer::ConnSlot& slot, std::string clientIP) {
  Connection c;
  c.id = slot.id;
  c.fd = slot.fd;
  c.clientIP = std::move(clientIP);
  // Whatever a parser or a handler throws ends this connection, never the process.
  try {
    ServeRequests(server, c);
  } catch (const std::exception& e) {
    LogLine("http: connection from " + c.clientIP + " ended by an error: " + e.what());
  } catch (...) {
    LogLine("http: connection from " + c.clientIP + " ended by an unknown error");
  }
  ::close(c.fd);
}

}  // namespace pelmor::http
