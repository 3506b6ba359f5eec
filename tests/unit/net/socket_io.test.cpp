// Sending a file over a real loopback TCP connection.

#include "net/socket_io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

using namespace std::chrono_literals;

// A connected pair of TCP sockets on 127.0.0.1.
struct TcpPair {
  int sender = -1, receiver = -1;
  TcpPair() {
    int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(listen(listener, 1), 0);
    EXPECT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    receiver = socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(connect(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sender = accept(listener, nullptr, nullptr);
    close(listener);
    int one = 1;  // as the engine sets its connections
    setsockopt(sender, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  }
  ~TcpPair() {
    if (sender >= 0) close(sender);
    if (receiver >= 0) close(receiver);
  }
  int Corked() const {
    int on = -1;
    socklen_t len = sizeof on;
    EXPECT_EQ(getsockopt(sender, IPPROTO_TCP, TCP_CORK, &on, &len), 0);
    return on;
  }
};

// A file of n bytes whose contents tell their offsets apart.
int FileOf(size_t n, std::string& contents) {
  char path[] = "/tmp/socket-io-XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  unlink(path);
  contents.resize(n);
  for (size_t i = 0; i < n; ++i) contents[i] = static_cast<char>('a' + (i * 7 + i / 997) % 26);
  EXPECT_EQ(write(fd, contents.data(), n), static_cast<ssize_t>(n));
  return fd;
}

// A corked socket holds its last, partial segment back for up to 200 ms:
// a send that left it corked would delay the end of every answer. Sizes
// below and past the point where sending corks, each leaving a partial
// segment.
TEST(SendFileAll, LeavesTheSocketUncorkedWithEveryByteSent) {
  for (size_t n : {size_t{1000}, size_t{64 * 1024 + 1}, size_t{1000 * 1000}}) {
    SCOPED_TRACE(n);
    TcpPair pair;
    std::string contents;
    int fd = FileOf(n, contents);
    std::string got;
    std::thread reader([&] {
      char buf[65536];
      while (got.size() < n) {
        ssize_t r = recv(pair.receiver, buf, sizeof buf, 0);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
    });
    SendSetup setup;
    Status st = SendFileAll(pair.sender, fd, 0, static_cast<int64_t>(n), 5000ms, 0, setup);
    EXPECT_TRUE(st.has_value()) << st.error().message();
    EXPECT_EQ(pair.Corked(), 0);
    reader.join();
    EXPECT_TRUE(got == contents) << got.size() << " of " << n << " bytes";
    close(fd);
  }
}

TEST(SendFileAll, LeavesTheSocketUncorkedWhenThePeerIsGone) {
  std::signal(SIGPIPE, SIG_IGN);  // as the server has it: sendfile takes no MSG_NOSIGNAL
  TcpPair pair;
  std::string contents;
  int fd = FileOf(4 << 20, contents);
  close(pair.receiver);  // nobody reads: the send fails part of the way
  pair.receiver = -1;
  SendSetup setup;
  Status st = SendFileAll(pair.sender, fd, 0, 4 << 20, 2000ms, 0, setup);
  EXPECT_FALSE(st.has_value());
  EXPECT_EQ(pair.Corked(), 0);
  close(fd);
}

}  // namespace
}  // namespace pelmor::http
