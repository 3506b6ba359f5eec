#include "net/body_pipe.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

namespace pelmor::http {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Both ends of one loopback TCP connection, as a server sees a client.
struct Link {
  int client = -1, server = -1;
  Link() {
    int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    EXPECT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    server = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    ::close(listener);
  }
  ~Link() {
    if (client >= 0) ::close(client);
    if (server >= 0) ::close(server);
  }
  void Send(std::string_view data) const {
    ASSERT_EQ(::send(client, data.data(), data.size(), MSG_NOSIGNAL), static_cast<ssize_t>(data.size()));
  }
  void CloseClient() {
    ::close(client);
    client = -1;
  }
};

// An unnamed file; append-only files take no splice, so they stand for
// the file systems that refuse it.
int NewFile(bool appendOnly) {
  return ::open("/tmp", O_TMPFILE | O_RDWR | O_CLOEXEC | (appendOnly ? O_APPEND : 0), 0600);
}

std::string Contents(int fd) {
  std::string out(static_cast<size_t>(::lseek(fd, 0, SEEK_END)), '\0');
  ssize_t n = ::pread(fd, out.data(), out.size(), 0);
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
  return s;
}

// Moves until len bytes are in, the peer closes, or a call fails.
struct Moved {
  size_t bytes = 0;
  bool closed = false;
  std::optional<Error> error;
};
Moved MoveAll(BodyPipe& pipe, int sock, int file, size_t len, Millis limit) {
  Moved m;
  while (m.bytes < len) {
    auto n = pipe.Move(sock, file, static_cast<int64_t>(m.bytes), len - m.bytes, limit);
    if (!n) {
      m.error = n.error();
      break;
    }
    if (*n == 0) {
      m.closed = true;
      break;
    }
    m.bytes += *n;
  }
  pipe.Settle();
  return m;
}

TEST(BodyPipe, MovesTheBodyIntoTheFileAndLeavesTheNextRequestReadable) {
  // A body larger than the pipe, followed at once by the next request's
  // first bytes, into a file that splices and into one that does not.
  const std::string body = Pattern(3 << 20);
  for (bool appendOnly : {false, true}) {
    SCOPED_TRACE(appendOnly ? "file without splice" : "file with splice");
    Link link;
    int file = NewFile(appendOnly);
    ASSERT_GE(file, 0);
    std::thread sender([&] {
      for (size_t at = 0; at < body.size(); at += 200 * 1024) link.Send(std::string_view(body).substr(at, 200 * 1024));
      link.Send("G");
    });
    BodyPipe pipe;
    Moved m = MoveAll(pipe, link.server, file, body.size(), 5000ms);
    sender.join();
    EXPECT_FALSE(m.error) << m.error->message();
    EXPECT_EQ(m.bytes, body.size());
    EXPECT_TRUE(Contents(file) == body);

    // The one byte that waits must wake a reader at once, and a plain
    // blocking read must get it.
    pollfd p{link.server, POLLIN, 0};
    EXPECT_EQ(::poll(&p, 1, 200), 1);
    EXPECT_EQ(::fcntl(link.server, F_GETFL) & O_NONBLOCK, 0);
    char next = 0;
    EXPECT_EQ(::recv(link.server, &next, 1, 0), 1);
    EXPECT_EQ(next, 'G');
    ::close(file);
  }
}

TEST(BodyPipe, ASlowSenderKeepsGoingAndASilentOneTimesOut) {
  struct Case {
    const char* name;
    int pieces;          // of 100 bytes each
    Millis gap;          // between two pieces
    bool closeAfter;     // the client closes once it sent them
    size_t expectBytes;
    bool expectTimeout;
  };
  // The limit is 600 ms: bytes that come every 100 ms (over 1.2 s, twice the
  // limit) are progress even though they never fill a large piece; silence
  // for the whole limit is not. The gap stays far below the limit so that a
  // sender held up by a busy machine still counts as trickling.
  const Case cases[] = {
      {"trickle below the gather size", 12, 100ms, false, 1200, false},
      {"silent after two pieces", 2, 10ms, false, 200, true},
      {"closed early", 3, 10ms, true, 300, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Link link;
    int file = NewFile(false);
    ASSERT_GE(file, 0);
    const std::string body = Pattern(100 * c.pieces);
    std::thread sender([&] {
      for (int i = 0; i < c.pieces; ++i) {
        link.Send(std::string_view(body).substr(100 * i, 100));
        std::this_thread::sleep_for(c.gap);
      }
      if (c.closeAfter) link.CloseClient();
    });
    BodyPipe pipe;
    const auto began = Clock::now();
    // Asks for more than comes in every case.
    Moved m = MoveAll(pipe, link.server, file, 100 * 12 + (c.expectTimeout || c.closeAfter ? 1000 : 0), 600ms);
    const auto took = Clock::now() - began;
    sender.join();
    EXPECT_EQ(m.bytes, c.expectBytes);
    EXPECT_EQ(Contents(file), body.substr(0, c.expectBytes));
    if (c.expectTimeout) {
      ASSERT_TRUE(m.error);
      EXPECT_EQ(m.error->kind(), ErrorKind::Timeout);
      // Cut off once the limit passed without a byte, not much later.
      EXPECT_LT(took, 2000ms);
    } else if (c.closeAfter) {
      EXPECT_TRUE(m.closed);
      EXPECT_FALSE(m.error);
    } else {
      EXPECT_FALSE(m.error) << m.error->message();
    }
    ::close(file);
  }
}

}  // namespace
}  // namespace pelmor::http
