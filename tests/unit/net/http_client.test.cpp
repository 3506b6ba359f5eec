/*
 * Tests ParseClientURL and HttpClient against a FakeHttpPeer on loopback. Parsing accepts only
 * plain http URLs with IP literals. The client tests cover the request head, IPv6, chunked bodies,
 * refused connections, a time limit over the whole exchange, a body size limit and malformed
 * answers. Each peer takes a callback that gets the raw request head and the socket and writes
 * exactly the bytes a case needs.
 */
#include "net/http_client.h"

#include <gtest/gtest.h>

#include <chrono>

#include "support/fake_http_peer.h"

namespace pelmor::http {
namespace {

using namespace std::chrono_literals;
using testing::FakeHttpPeer;

TEST(ParseClientURL, AcceptsAddressLiterals) {
  struct Case {
    const char* url;
    const char* host;
    int port;
    const char* target;
  };
  // A missing port becomes 80 and a missing path becomes "/". The scheme matches in any case, IPv6
  // brackets are stripped from host, and the fragment is dropped while the query stays.
  const Case cases[] = {
      {"http://192.168.1.20:8080/api/info", "192.168.1.20", 8080, "/api/info"},
      {"http://[fd00::5]:8080/api/info", "fd00::5", 8080, "/api/info"},
      {"http://10.0.0.1", "10.0.0.1", 80, "/"},
      {"HTTP://10.0.0.1:81?x=1#frag", "10.0.0.1", 81, "/?x=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = ParseClientURL(c.url);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
  }
}

TEST(ParseClientURL, RefusesWhatCannotBeRequested) {
  // Refused are any scheme but http, host names, port 0, above 65535 or not numeric, unclosed or
  // missing IPv6 brackets, IPv4 in brackets, an empty host and a space in the path.
  const char* bad[] = {
      "https://1.2.3.4/",     "ftp://1.2.3.4/",    "http://example.com/", "http://1.2.3.4:0/",
      "http://1.2.3.4:70000/", "http://1.2.3.4:8x/", "http://[fd00::5/",    "http://fd00::5:80/",
      "http://[1.2.3.4]/",    "http:///api",        "http://1.2.3.4/a b",
  };
  for (const char* url : bad) {
    auto u = ParseClientURL(url);
    EXPECT_FALSE(u) << url;
    if (!u) {
      // Every refusal must quote the URL it was given.
      EXPECT_NE(u.error().message().find(url), std::string::npos) << u.error().message();
    }
  }
}

ClientURL URL(std::string_view text) {
  auto u = ParseClientURL(text);
  EXPECT_TRUE(u);
  return *u;
}

// Builds a loopback URL for the peer's port, with /api/info as the default path.
std::string Local(int port, std::string_view path = "/api/info") {
  return "http://127.0.0.1:" + std::to_string(port) + std::string(path);
}

TEST(HttpClient, GetsStatusAndBodyWithOnlyTheHostHeader) {
  std::string seen;
  // The head is stored so it can be checked after Get returns. Status 203 shows that the code is
  // passed through, not just success.
  FakeHttpPeer peer([&](FakeHttpPeer&, int fd, const std::string& head) {
    seen = head;
    FakeHttpPeer::Send(fd, FakeHttpPeer::Response(203, R"({"running":true})"));
  });
  HttpClient client;
  auto r = client.Get(URL(Local(peer.port())));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 203);
  EXPECT_EQ(r->body, R"({"running":true})");
  // rfind at position 0 checks that the request line opens the head. Host must carry the port too.
  EXPECT_EQ(seen.rfind("GET /api/info HTTP/1.1\r\n", 0), 0u) << seen;
  EXPECT_NE(seen.find("Host: 127.0.0.1:" + std::to_string(peer.port()) + "\r\n"), std::string::npos) << seen;
  EXPECT_EQ(seen.find("Authorization"), std::string::npos);
}

TEST(HttpClient, ReachesIPv6Literals) {
  std::unique_ptr<FakeHttpPeer> peer;
  try {
    // The constructor throws where it cannot listen, and the test is then skipped instead of
    // failed.
    peer = std::make_unique<FakeHttpPeer>(FakeHttpPeer::Answer(200, "{}"), true);
  } catch (const std::exception&) {
    GTEST_SKIP() << "no IPv6 loopback here";
  }
  HttpClient client;
  auto r = client.Get(URL("http://[::1]:" + std::to_string(peer->port()) + "/api/info"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->status, 200);
}

TEST(HttpClient, ReadsChunkedBodies) {
  FakeHttpPeer peer([](FakeHttpPeer&, int fd, const std::string&) {
    // The chunks of 3 and 2 bytes are joined into "abcde", and the 0 chunk ends the body.
    FakeHttpPeer::Send(fd, "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n");
  });
  HttpClient client;
  auto r = client.Get(URL(Local(peer.port())));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->body, "abcde");
}

TEST(HttpClient, ConnectionRefusedNamesTheStepAndCause) {
  // Nothing listens on this port, so connect fails. The message names the request, then the step
  // with its address, then the cause.
  int port = testing::UnusedLoopbackPort();
  HttpClient client;
  auto r = client.Get(URL(Local(port)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "GET " + Local(port) + ": connect 127.0.0.1:" + std::to_string(port) +
                                     ": connection refused");
}

// The limit covers the whole exchange: a peer that sends its head at once
// but stalls the body still fails a full read in time, while a status-only
// read is done as soon as the head is in.
TEST(HttpClient, TimeLimitCoversTheWholeExchange) {
  // /slow-head gets no answer at all. Every other path gets a head announcing 10 bytes but only 3
  // of them, then silence for 3 s, far past the 300ms limit.
  FakeHttpPeer peer([](FakeHttpPeer& p, int fd, const std::string& head) {
    if (head.find("/slow-head") != std::string::npos) {
      p.Sleep(3s);
      return;
    }
    FakeHttpPeer::Send(fd, "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc");
    p.Sleep(3s);
  });
  HttpClient client(ClientOptions{.timeout = 300ms});

  for (const char* path : {"/slow-head", "/slow-body"}) {
    SCOPED_TRACE(path);
    auto start = std::chrono::steady_clock::now();
    auto r = client.Get(URL(Local(peer.port(), path)));
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::Timeout);
    EXPECT_NE(r.error().message().find("no complete response within 300ms"), std::string::npos)
        << r.error().message();
    // The lower bound shows the client waits out its limit rather than failing early. The upper
    // bound shows it does not wait for the peer's 3 s.
    EXPECT_GE(took, 290ms);
    EXPECT_LT(took, 1500ms);
  }

  // A longer limit here, so that "soon after the head" and "at the limit"
  // lie far apart even on a busy machine.
  HttpClient patient(ClientOptions{.timeout = 2s});
  auto start = std::chrono::steady_clock::now();
  // GetStatus returns once the head is in, so finishing well under the 2 s limit proves the
  // stalled body was not awaited.
  auto head = patient.GetStatus(URL(Local(peer.port(), "/slow-body")));
  ASSERT_TRUE(head) << head.error().message();
  EXPECT_EQ(head->status, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

TEST(HttpClient, RefusesBrokenOrOversizedAnswers) {
  struct Case {
    const char* name;
    std::string raw;
    const char* expect;
  };
  // Chunk size 7d0 is hexadecimal for 2000, so the chunked case exceeds the 1000-byte maxBody just
  // as the declared length does.
  const Case cases[] = {
      {"closed without answer", "", "connection closed before the response was complete"},
      {"cut body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc",
       "connection closed before the response was complete"},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "read response"},
      {"declared body over the limit", FakeHttpPeer::Response(200, std::string(2000, 'x')),
       "response body larger than 1000 bytes"},
      {"chunked body over the limit",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n7d0\r\n" + std::string(2000, 'x') + "\r\n0\r\n\r\n",
       "response body larger than 1000 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpPeer peer([&](FakeHttpPeer&, int fd, const std::string&) { FakeHttpPeer::Send(fd, c.raw); });
    HttpClient client(ClientOptions{.timeout = 2s, .maxBody = 1000});
    auto r = client.Get(URL(Local(peer.port())));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find(c.expect), std::string::npos) << r.error().message();
    // Each failure must come from the answer's content, not from the 2 s limit.
    EXPECT_NE(r.error().kind(), ErrorKind::Timeout);
  }
}

}  // namespace
}  // namespace pelmor::http
