// The HTTP engine on a real loopback socket.

#include "net/http_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <future>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

using namespace std::chrono_literals;

// A plain text answer, as handlers give one (http/answers.h sits above the engine).
void WriteText(ResponseWriter& w, int status, std::string_view text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.WriteHeader(status);
  if (!text.empty()) (void)w.Write(text);
}

class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~Client() { close(fd_); }
  void Send(std::string_view s) { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), (ssize_t)s.size()); }
  // Tells the server that nothing more comes.
  void EndSending() { shutdown(fd_, SHUT_WR); }
  // Sends what the server takes before it closes.
  void SendMaybe(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      s.remove_prefix(static_cast<size_t>(n));
    }
  }
  // Reads until the peer closes or `until` appears.
  std::string Read(std::string_view until = {}) {
    std::string out;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
      if (!until.empty() && out.find(until) != std::string::npos) break;
    }
    return out;
  }

 private:
  int fd_;
};

class EngineTest : public ::testing::Test {
 protected:
  void Start(RequestHandler h, ServerLimits limits = {}, QuickTest quick = {}) {
    server = std::make_unique<HttpServer>("127.0.0.1:0", std::move(h), limits);
    server->SetQuickTest(std::move(quick));
    done = std::async(std::launch::async, [this] { return server->ListenAndServe(); });
    for (auto until = std::chrono::steady_clock::now() + 10s;
         server->BoundPort() == 0 && std::chrono::steady_clock::now() < until;)
      std::this_thread::sleep_for(5ms);
    port = server->BoundPort();
  }
  void TearDown() override {
    if (server) {
      (void)server->Shutdown(std::chrono::steady_clock::now() + 2s);
      auto st = done.get();
      EXPECT_TRUE(!st && st.error().Is(ErrServerClosed));
    }
  }
  std::unique_ptr<HttpServer> server;
  std::future<Status> done;
  int port = 0;
};

TEST_F(EngineTest, AddsLengthTypeAndDate) {
  Start([](Request& r, ResponseWriter& w) {
    if (r.path == "/html") (void)w.Write("<html><body>hi</body></html>");
    else if (r.path == "/empty") w.WriteHeader(204);
    else WriteText(w, 200, "plain");
  });
  Client c(port);
  c.Send("GET /html HTTP/1.1\r\nHost: x\r\n\r\n");
  auto a = c.Read("</html>");
  EXPECT_NE(a.find("HTTP/1.1 200 OK\r\n"), std::string::npos);
  EXPECT_NE(a.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(a.find("Content-Length: 28\r\n"), std::string::npos) << a;
  EXPECT_NE(a.find("Date: "), std::string::npos);
  c.Send("HEAD /plain HTTP/1.1\r\nHost: x\r\n\r\n");
  auto h = c.Read("\r\n\r\n");
  EXPECT_NE(h.find("Content-Length: 5\r\n"), std::string::npos);
  EXPECT_EQ(h.substr(h.size() - 4), "\r\n\r\n");
  c.Send("GET /empty HTTP/1.1\r\nHost: x\r\n\r\n");
  auto e = c.Read("\r\n\r\n");
  EXPECT_EQ(e.find("Content-Length"), std::string::npos);
}

TEST_F(EngineTest, LargeBodyIsChunkedAndRequestBodiesArriveWhole) {
  Start([](Request& r, ResponseWriter& w) {
    std::string body;
    char buf[1000];
    for (;;) {
      auto n = r.body->Read(buf);
      ASSERT_TRUE(n);
      if (*n == 0) break;
      body.append(buf, *n);
    }
    if (r.path == "/echo-big") {
      std::string big(100000, 'x');
      (void)w.Write(big);
      return;
    }
    WriteText(w, 200, std::to_string(body.size()) + ":" + body.substr(0, 5));
  });
  Client c(port);
  c.Send("POST /count HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n3\r\nabc\r\n0\r\n\r\n");
  auto first = c.Read("8:hello");
  EXPECT_NE(first.find("8:hello"), std::string::npos) << first;
  c.Send("POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\nExpect: 100-continue\r\n\r\n");
  EXPECT_NE(c.Read("100 Continue\r\n\r\n").find("HTTP/1.1 100 Continue"), std::string::npos);
  c.Send("abcd");
  EXPECT_NE(c.Read("4:abcd").find("4:abcd"), std::string::npos);
  c.Send("GET /echo-big HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto big = c.Read();
  EXPECT_NE(big.find("Transfer-Encoding: chunked"), std::string::npos);
  EXPECT_NE(big.find("Connection: close"), std::string::npos);
  EXPECT_EQ(big.substr(big.size() - 5), "0\r\n\r\n");
}

TEST_F(EngineTest, UnreadBodyIsDrainedSoTheConnectionStaysUsable) {
  Start([](Request&, ResponseWriter& w) { WriteText(w, 403, "no"); });
  Client c(port);
  std::string body(1000, 'b');
  c.Send("POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 1000\r\n\r\n" + body +
         "GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  std::string a;
  auto answers = [&] {
    size_t n = 0;
    for (size_t at = a.find("HTTP/1.1 403"); at != std::string::npos; at = a.find("HTTP/1.1 403", at + 1)) ++n;
    return n;
  };
  for (int i = 0; i < 3 && answers() < 2; ++i) a += c.Read("no");
  // Both requests were answered on the one connection.
  EXPECT_EQ(answers(), 2u);
}

TEST_F(EngineTest, HeadLimitAndBadRequests) {
  ServerLimits limits;
  limits.headerLimit = 4096;
  Start([](Request&, ResponseWriter& w) { WriteText(w, 200, "ok"); }, limits);
  {
    Client c(port);
    c.Send("GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(5000, 'a') + "\r\n\r\n");
    EXPECT_EQ(c.Read(),
              "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
              "Connection: close\r\n\r\n431 Request Header Fields Too Large");
  }
  for (std::string bad : {"NONSENSE\r\n\r\n", "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n", "GET nopath HTTP/1.1\r\n\r\n"}) {
    Client c(port);
    c.Send(bad);
    EXPECT_EQ(c.Read(), "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Connection: close\r\n\r\n400 Bad Request") << bad;
  }
}

TEST_F(EngineTest, OneLongFieldIsReadUpToTheHeadLimit) {
  // Any field that fits the head limit is read whole, however long; over
  // the limit it is 431; the server goes on either way.
  Start([](Request& r, ResponseWriter& w) { WriteText(w, 200, std::to_string(r.headers.GetOr("X-Long").size())); });
  struct Case {
    size_t length;
    std::string answer;
  } cases[] = {
      {100 * 1024, "\r\n\r\n102400"},
      {900 * 1024, "\r\n\r\n921600"},
      {2 * 1024 * 1024, "HTTP/1.1 431 Request Header Fields Too Large\r\n"},
  };
  for (const auto& c : cases) {
    Client client(port);
    auto sent = std::async(std::launch::async, [&] {
      std::string head = "GET / HTTP/1.1\r\nHost: x\r\nX-Long: " + std::string(c.length, 'v') +
                         "\r\nConnection: close\r\n\r\n";
      client.SendMaybe(head);
    });
    std::string a = client.Read();
    sent.get();
    EXPECT_NE(a.find(c.answer), std::string::npos) << c.length << ": " << a.substr(0, 200);
  }
  Client after(port);
  after.Send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_NE(after.Read().find("200 OK"), std::string::npos);
}

TEST_F(EngineTest, PastTheConnectionCapNewClientsAreToldToRetryAndTheOthersGoOn) {
  ServerLimits limits;
  limits.maxConnections = 2;
  Start([](Request&, ResponseWriter& w) { WriteText(w, 200, "ok"); }, limits);
  Client a(port), b(port);
  a.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(a.Read("ok").find("200 OK"), std::string::npos);
  {
    Client over(port);
    std::string refused = over.Read();
    EXPECT_TRUE(refused.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused;
    EXPECT_NE(refused.find("Retry-After: 1\r\n"), std::string::npos) << refused;
  }
  // The two held connections are still served.
  for (Client* c : {&a, &b}) {
    c->Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(c->Read("ok").find("200 OK"), std::string::npos);
  }
  EXPECT_EQ(ConnectionCapFor(1024), 768u);
  EXPECT_EQ(ConnectionCapFor(1 << 20), (1u << 20) - 1024);
}

TEST_F(EngineTest, HeaderValuesFromTheRequestCannotAddLinesOrAnswers) {
  // The decoded path goes into a header, as a download's file name does.
  Start([](Request& r, ResponseWriter& w) {
    w.Header().Set("X-Name", r.path);
    w.Header().Set("Bad Name", "dropped");
    WriteText(w, 200, "ok");
  });
  struct Case {
    std::string target, line;
  } cases[] = {
      {"/a%0d%0aSet-Cookie:%20x=1", "X-Name: /a  Set-Cookie: x=1\r\n"},
      {"/a%0d%0a%0d%0aHTTP/1.1%20200%20OK", "X-Name: /a    HTTP/1.1 200 OK\r\n"},
      {"/a%0a", "X-Name: /a\r\n"},
      {"/b%09%20", "X-Name: /b\r\n"},
  };
  for (const auto& c : cases) {
    Client client(port);
    client.Send("GET " + c.target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    std::string a = client.Read();
    EXPECT_NE(a.find(c.line), std::string::npos) << a;
    EXPECT_EQ(a.find("\nSet-Cookie"), std::string::npos) << a;
    EXPECT_EQ(a.find("Bad Name"), std::string::npos) << a;
    EXPECT_EQ(a.find("\nHTTP/"), std::string::npos) << a;  // one answer only
  }
}

TEST_F(EngineTest, Http10ClientsGetTheBodyUntilTheCloseNotChunks) {
  const std::string big(40000, 'b');  // more than the writer buffers: no length is known
  Start([&](Request&, ResponseWriter& w) {
    (void)w.Write(big);
    (void)w.Write("end");
  });
  for (std::string request : {"GET / HTTP/1.0\r\n\r\n", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n"}) {
    Client c(port);
    c.Send(request);
    std::string a = c.Read();  // to the close
    size_t end = a.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos) << a;
    std::string head = a.substr(0, end + 2);
    EXPECT_EQ(head.find("Transfer-Encoding"), std::string::npos) << head;
    EXPECT_NE(head.find("Connection: close\r\n"), std::string::npos) << head;
    EXPECT_TRUE(a.substr(end + 4) == big + "end") << a.size() << " bytes: " << head;
  }
  // HTTP/1.1 still gets chunks.
  Client c(port);
  c.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(c.Read("0\r\n\r\n").find("Transfer-Encoding: chunked\r\n"), std::string::npos);
}

TEST_F(EngineTest, ShutdownWaitsForBusyRequestsUntilTheDeadline) {
  std::atomic<bool> release{false};
  std::atomic<bool> entered{false};
  Start([&](Request&, ResponseWriter& w) {
    entered = true;
    while (!release) std::this_thread::sleep_for(5ms);
    WriteText(w, 200, "late");
  });
  Client idle(port);  // an idle connection must not hold the stop up
  Client busy(port);
  busy.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(5ms);
  auto st = server->Shutdown(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  EXPECT_EQ(idle.Read(), "");  // closed without an answer
  release = true;
  auto answer = busy.Read();
  EXPECT_NE(answer.find("late"), std::string::npos);
  EXPECT_NE(answer.find("Connection: close"), std::string::npos);
  EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 2s));
}

TEST_F(EngineTest, StalledBodyIsCutOffAfterTheNoProgressLimit) {
  ServerLimits limits;
  limits.progressTimeout = 200ms;
  std::promise<std::string> outcome;
  Start(
      [&](Request& r, ResponseWriter& w) {
        char buf[100];
        Result<size_t> n;
        while ((n = r.body->Read(buf)) && *n > 0) {
        }
        outcome.set_value(n ? "complete" : n.error().message());
        WriteText(w, 400, "x");
      },
      limits);
  Client c(port);
  c.Send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly-a-little");
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_EQ(f.get(), "read: i/o timeout");
}

// The no-progress limit holds for every file a connection sends, not only
// its first: a client that took one whole file and then stops reading the
// next is cut off.
TEST_F(EngineTest, AStalledFileAnswerIsCutOffAlsoAfterAnEarlierOne) {
  char path[] = "/tmp/engine-stall-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  constexpr int64_t kSize = 64 << 20;  // more than the socket buffers on both sides hold
  ASSERT_EQ(ftruncate(fd, kSize), 0);
  ServerLimits limits;
  limits.progressTimeout = 300ms;
  std::promise<std::string> outcome;
  Start(
      [&](Request& r, ResponseWriter& w) {
        const int64_t n = r.path == "/first" ? 1000 : kSize;
        w.Header().Set("Content-Length", std::to_string(n));
        Status st = w.SendFile(fd, 0, n);
        if (r.path != "/first") outcome.set_value(st ? "complete" : st.error().message());
      },
      limits);
  Client c(port);
  c.Send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(c.Read(std::string(1000, '\0')).find(std::string(1000, '\0')), std::string::npos);
  c.Send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");  // and read no more
  auto f = outcome.get_future();
  ASSERT_EQ(f.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(f.get(), "write: i/o timeout");
  close(fd);
}

// A body of known length is read past the engine's buffer straight from
// the socket, by Read into a large buffer and by ReadInto a file. Either
// way it must arrive whole and in order, whether some of it came with the
// head or all of it later, and the next request sent right behind it on
// the same connection must still be answered.
TEST_F(EngineTest, ABodyReadStraightFromTheSocketEndsAtItsLengthAndTheNextRequestIsAnswered) {
  std::string body(3 * 1024 * 1024 + 1234, '\0');
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>((i * 131 + i / 4093) & 0xff);
  auto digest = [](std::string_view s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
    return std::to_string(s.size()) + ":" + std::to_string(h);
  };
  Start([&](Request& r, ResponseWriter& w) {
    if (r.path == "/next") {
      WriteText(w, 200, "next");
      return;
    }
    std::string got;
    if (r.path == "/read") {
      std::vector<char> buf(1 << 20);
      for (;;) {
        auto n = r.body->Read(buf);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        got.append(buf.data(), *n);
      }
    } else {
      char path[] = "/tmp/engine-body-XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      unlink(path);
      for (int64_t at = 0;;) {
        auto n = r.body->ReadInto(fd, at, 4 << 20);
        ASSERT_TRUE(n) << n.error().message();
        if (*n == 0) break;
        at += static_cast<int64_t>(*n);
      }
      got.resize(static_cast<size_t>(lseek(fd, 0, SEEK_END)));
      EXPECT_EQ(pread(fd, got.data(), got.size(), 0), static_cast<ssize_t>(got.size()));
      close(fd);
    }
    WriteText(w, 200, "got " + digest(got) + ".");
  });
  const std::string want = "got " + digest(body) + ".";
  for (const char* path : {"/read", "/into"}) {
    for (size_t withHead : {size_t{0}, size_t{70000}}) {
      SCOPED_TRACE(std::string(path) + (withHead ? " with part of the body in the head's packet" : ""));
      Client c(port);
      c.Send(std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " +
             std::to_string(body.size()) + "\r\n\r\n" + body.substr(0, withHead));
      // The handler starts with what came so far; the rest follows in pieces,
      // the last one carrying the next request right behind the body.
      std::this_thread::sleep_for(50ms);
      for (size_t at = withHead; at < body.size(); at += 300 * 1024) {
        std::string piece = body.substr(at, 300 * 1024);
        if (at + piece.size() == body.size()) piece += "GET /next HTTP/1.1\r\nHost: x\r\n\r\n";
        c.Send(piece);
      }
      auto a = c.Read("next");
      EXPECT_NE(a.find(want), std::string::npos) << a.substr(0, 300);
      EXPECT_NE(a.find("\r\n\r\nnext"), std::string::npos) << a.substr(0, 300);
    }
  }
}

// An answer pieced together from small writes and files (an archive's
// headers around its members' data) arrives whole and in order, however the
// pieces were held back for the next; the connection stays usable after.
TEST_F(EngineTest, WritesHeldForWhatFollowsArriveWholeAndInOrder) {
  char path[] = "/tmp/engine-sendfile-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  unlink(path);
  std::string data(300 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>('a' + (i * 7 + i / 1000) % 26);
  ASSERT_EQ(write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));

  struct Piece {
    char kind;  // 'M': WriteMore, 'W': Write, 'F': SendFile of [from, from + n)
    std::string text;
    size_t from = 0, n = 0;
  };
  const std::string big(20 * 1024, 'h');  // past the engine's buffer before the head leaves
  struct Case {
    const char* name;
    std::vector<Piece> pieces;
  };
  const std::vector<Case> cases = {
      {"header before the first file", {{'M', "PK-head-1"}, {'F', "", 0, 1000}, {'W', "end"}}},
      {"files with headers between",
       {{'M', "h1"}, {'F', "", 0, 300 * 1024}, {'M', "desc1+h2"}, {'F', "", 5, 70000}, {'M', "h3"},
        {'F', "", 299 * 1024, 1024}, {'W', "central"}}},
      {"a large first write held", {{'M', big}, {'F', "", 100, 100}}},
      {"held bytes end the answer", {{'W', "x"}, {'F', "", 0, 10}, {'M', "tail"}}},
  };
  size_t which = 0;
  Start([&](Request&, ResponseWriter& w) {
    const Case& c = cases[which];
    size_t length = 0;
    for (const auto& p : c.pieces) length += p.kind == 'F' ? p.n : p.text.size();
    w.Header().Set("Content-Type", "application/octet-stream");
    w.Header().Set("Content-Length", std::to_string(length));
    for (const auto& p : c.pieces) {
      Status st = p.kind == 'M'   ? w.WriteMore(p.text)
                  : p.kind == 'W' ? w.Write(p.text)
                                  : w.SendFile(fd, static_cast<int64_t>(p.from), static_cast<int64_t>(p.n));
      ASSERT_TRUE(st.has_value()) << st.error().message();
    }
  });

  Client client(port);
  for (which = 0; which < cases.size(); ++which) {
    const Case& c = cases[which];
    std::string want;
    for (const auto& p : c.pieces) want += p.kind == 'F' ? data.substr(p.from, p.n) : p.text;
    client.Send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    std::string got = client.Read("\r\n\r\n");
    const size_t body = got.find("\r\n\r\n");
    ASSERT_NE(body, std::string::npos) << c.name;
    EXPECT_NE(got.find("Content-Length: " + std::to_string(want.size()) + "\r\n"), std::string::npos) << c.name;
    while (got.size() < body + 4 + want.size()) {
      std::string more = client.Read(want.substr(want.size() - 1));
      if (more.empty()) break;
      got += more;
    }
    EXPECT_TRUE(got.substr(body + 4) == want) << c.name << ": " << got.size() - body - 4 << " of " << want.size();
  }
  close(fd);
}

// Quick requests (here: paths under /quick) are answered by the event loop;
// the rest by the pool of workers, with one worker only.
class QuickEngineTest : public EngineTest {
 protected:
  void SetUp() override {
    ServerLimits limits;
    limits.maxWorkers = 1;
    Start(
        [this](Request& r, ResponseWriter& w) {
          if (r.path == "/slow") {
            entered = true;
            while (!release) std::this_thread::sleep_for(2ms);
          }
          if (r.path == "/quick/big") {
            (void)w.WriteAll(std::string(kBig, 'q'));
            return;
          }
          std::string body;
          char buf[100];
          for (Result<size_t> n; (n = r.body->Read(buf)) && *n > 0;) body.append(buf, *n);
          WriteText(w, 200, "<" + r.path + (body.empty() ? "" : " " + body) + ">");
        },
        limits, [](const Request& r) { return r.path.starts_with("/quick"); });
  }
  void TearDown() override {
    release = true;
    EngineTest::TearDown();
  }
  static constexpr size_t kBig = 16 << 20;  // more than the socket buffers hold
  std::atomic<bool> entered{false}, release{false};
};

TEST_F(QuickEngineTest, QuickRequestsAreAnsweredWhileTheOnlyWorkerIsBusy) {
  Client busy(port);
  busy.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  while (!entered) std::this_thread::sleep_for(2ms);
  Client other(port);
  other.Send("GET /quick/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /quick/2 HTTP/1.1\r\nHost: x\r\n\r\n");
  auto both = other.Read("</quick/2>");
  EXPECT_NE(both.find("</quick/1>"), std::string::npos) << both;
  EXPECT_NE(both.find("</quick/2>"), std::string::npos) << both;
  release = true;
  EXPECT_NE(busy.Read("</slow>").find("</slow>"), std::string::npos);
}

TEST_F(QuickEngineTest, PipelinedQuickAndPoolRequestsAreAnsweredInOrder) {
  Client c(port);
  release = true;
  // A request with a body goes to the pool even on a quick path: the loop
  // never waits for a body.
  c.Send(
      "GET /quick/a HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"
      "GET /quick/b HTTP/1.1\r\nHost: x\r\n\r\n"
      "POST /quick/c HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nxyz"
      "GET /quick/d HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  auto all = c.Read();  // until the server closes after the last
  size_t at = 0;
  for (const char* body : {"</quick/a>", "</slow>", "</quick/b>", "</quick/c xyz>", "</quick/d>"}) {
    size_t next = all.find(body, at);
    ASSERT_NE(next, std::string::npos) << body << " missing or out of order in\n" << all;
    at = next;
  }
  EXPECT_NE(all.find("Connection: close\r\n"), std::string::npos);
}

TEST_F(QuickEngineTest, AnAnswerTheClientIsSlowToTakeDoesNotHoldTheLoop) {
  Client slow(port);
  slow.Send("GET /quick/big HTTP/1.1\r\nHost: x\r\n\r\nGET /quick/after HTTP/1.1\r\nHost: x\r\n\r\n");
  std::this_thread::sleep_for(100ms);  // not reading: the answer fills the socket
  Client other(port);
  other.Send("GET /quick/meanwhile HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(other.Read("</quick/meanwhile>").find("</quick/meanwhile>"), std::string::npos);
  auto got = slow.Read("</quick/after>");
  EXPECT_NE(got.find("Content-Length: " + std::to_string(kBig) + "\r\n"), std::string::npos);
  size_t body = got.find("\r\n\r\n") + 4;
  size_t next = got.find("HTTP/1.1 200", body);
  ASSERT_NE(next, std::string::npos);
  EXPECT_EQ(next - body, kBig);
  EXPECT_EQ(got.find_first_not_of('q', body), next);
  EXPECT_NE(got.find("</quick/after>", next), std::string::npos);
}

// A worker that answered a request waits on its connection for the next one
// (here for long, so that timing decides nothing), but only while the pool
// has a thread to spare. An answer reads "<path|path>".
class KeptOnWorkerTest : public EngineTest {
 protected:
  void SetUp() override {
    ServerLimits limits;
    limits.maxWorkers = 2;
    limits.keepOnWorker = 1s;
    Start(
        [](Request& r, ResponseWriter& w) { WriteText(w, 200, "<" + r.path + "|" + r.path + ">"); },
        limits);
  }
  // Reads until the answer to path has arrived whole.
  static std::string ReadAnswer(Client& c, const std::string& path) { return c.Read("|" + path + ">"); }
};

TEST_F(KeptOnWorkerTest, WhatFollowsAnAnswerIsServed) {
  struct Case {
    const char* name;
    std::vector<std::string> pieces;  // sent 50 ms apart, after the first answer
    const char* last;                 // the path answered last
  };
  const std::vector<Case> cases = {
      {"a whole request at once", {"GET /2 HTTP/1.1\r\nHost: x\r\n\r\n"}, "/2"},
      {"two requests in one piece",
       {"GET /2 HTTP/1.1\r\nHost: x\r\n\r\nGET /3 HTTP/1.1\r\nHost: x\r\n\r\n"}, "/3"},
      // The rest of a head is not waited for on the worker: the loop takes it.
      {"a head in two pieces", {"GET /2 HT", "TP/1.1\r\nHost: x\r\n\r\n"}, "/2"},
  };
  for (const Case& c : cases) {
    Client client(port);
    client.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_NE(ReadAnswer(client, "/1").find("|/1>"), std::string::npos) << c.name;
    for (size_t i = 0; i < c.pieces.size(); ++i) {
      if (i > 0) std::this_thread::sleep_for(50ms);
      client.Send(c.pieces[i]);
    }
    const std::string got = ReadAnswer(client, c.last);
    ASSERT_NE(got.find("|" + std::string(c.last) + ">"), std::string::npos) << c.name << ": " << got;
    EXPECT_NE(got.find("|/2>"), std::string::npos) << c.name << ": " << got;
  }
}

TEST_F(KeptOnWorkerTest, AClientThatLeavesIsLetGoAtOnce) {
  Client client(port);
  client.Send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadAnswer(client, "/1").find("|/1>"), std::string::npos);
  client.EndSending();
  // The connection is closed well before the wait on it would have ended.
  EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 500ms));
  EXPECT_EQ(client.Read(), "");
}

TEST_F(KeptOnWorkerTest, OthersAreServedWhileAWorkerWaits) {
  Client waiting(port);
  waiting.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(ReadAnswer(waiting, "/a").find("|/a>"), std::string::npos);
  // One worker waits on the idle connection; the other answers everyone
  // else, and does not wait itself on theirs, as then no thread would be left.
  std::vector<std::unique_ptr<Client>> others;
  for (std::string path : {"/b", "/c", "/d"}) {
    Client& other = *others.emplace_back(std::make_unique<Client>(port));
    const auto began = std::chrono::steady_clock::now();
    other.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_NE(ReadAnswer(other, path).find("|" + path + ">"), std::string::npos) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - began, 500ms) << path;
  }
}

// A client whose requests the loop answers itself goes back to the loop
// after a worker answered one of them, rather than being kept on the worker,
// which serves those dearer (a hand-off and a wake-up each).
TEST_F(EngineTest, AKeptClientAskingQuickRequestsGoesBackToTheLoop) {
  ServerLimits limits;
  limits.maxWorkers = 2;
  limits.keepOnWorker = 1s;
  Start(
      [](Request& r, ResponseWriter& w) {
        const size_t thread = std::hash<std::thread::id>{}(std::this_thread::get_id());
        WriteText(w, 200, "<" + r.path + "|" + std::to_string(thread) + ">");
      },
      limits, [](Request& r) { return r.path.starts_with("/quick"); });
  Client c(port);
  auto threadOf = [&](const std::string& path) {
    c.Send("GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n");
    const std::string got = c.Read(">");
    const size_t bar = got.find("<" + path + "|");
    EXPECT_NE(bar, std::string::npos) << got;
    return bar == std::string::npos ? std::string() : got.substr(bar + path.size() + 2);
  };
  const std::string worker = threadOf("/slow");
  // Right after, the worker that answered still holds the connection.
  EXPECT_EQ(threadOf("/quick-1"), worker);
  EXPECT_NE(threadOf("/quick-2"), worker);
  EXPECT_NE(threadOf("/quick-3"), worker);
}

}  // namespace
}  // namespace pelmor::http
