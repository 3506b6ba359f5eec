// Start, auto-shutdown and stop of the whole Server, with a short "minute".

#include "server/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_server.h"
#include "support/fake_http_peer.h"

namespace pelmor::server {
namespace {

using namespace std::chrono_literals;

class ServerLifecycle : public ::testing::Test {
 protected:
  void Build(bool autoShutdown, int64_t minutes) {
    config::Config c = config::DefaultConfig();
    port = pelmor::testing::UnusedLoopbackPort();
    c.Server.Port = port;
    c.Server.ListenAddr = "127.0.0.1";
    c.Server.LanOnly = false;  // nothing advertised from a unit test
    c.Security.Password = "";
    c.Features.AutoShutdown = autoShutdown;
    c.Features.ShutdownMinutes = minutes;
    // A folder of its own: the server walks its share at start (leftover
    // uploads), which must not be all of the temporary folder.
    share = std::filesystem::path(::testing::TempDir()) / ("pelmor-lifecycle-" + std::to_string(::getpid()));
    std::filesystem::create_directories(share);
    c.Storage.SetRootPath(share.string());
    server = Server::New(std::make_shared<config::ConfigStore>(c, (share / "pelmor-test.yaml").string()));
    server->SetMinuteForTesting(1s);
  }
  // Returns once the server listens: its countdown is armed by then, and a
  // stop can no longer come before the server it should end exists.
  void Start() {
    served = std::async(std::launch::async, [this] { return server->Start(); });
    for (auto until = std::chrono::steady_clock::now() + 10s; !Listening();) {
      if (served.wait_for(0s) == std::future_status::ready || std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "the server did not start listening on port " << port;
        return;
      }
      std::this_thread::sleep_for(10ms);
    }
  }
  bool Listening() const {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }
  void TearDown() override {
    if (server) (void)server->Shutdown(std::chrono::steady_clock::now() + 2s);
    if (served.valid()) served.wait();
    std::error_code ignored;
    std::filesystem::remove_all(share, ignored);
  }
  int port = 0;
  std::filesystem::path share;
  std::unique_ptr<Server> server;
  std::future<Status> served;
};

TEST_F(ServerLifecycle, NoCountdownWithoutPositiveMinutes) {
  for (int64_t minutes : {0, -3}) {
    Build(true, minutes);
    Start();
    EXPECT_EQ(server->GetShutdownRemaining(), -1);
    (void)server->Shutdown(std::chrono::steady_clock::now() + 1s);
    served.wait();
  }
}

TEST_F(ServerLifecycle, CountdownFiresStopsServingAndLeavesTheProcess) {
  Build(true, 2);
  bool hooked = false;
  server->SetOnShutdown([&] { hooked = true; });
  Start();
  int64_t left = server->GetShutdownRemaining();
  EXPECT_TRUE(left == 1 || left == 2) << left;
  ASSERT_EQ(served.wait_for(4s), std::future_status::ready);
  auto st = served.get();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(http::ErrServerClosed));
  EXPECT_EQ(st.error().message(), "http: Server closed");
  EXPECT_EQ(server->GetShutdownRemaining(), -1);
  EXPECT_TRUE(hooked);
  // A second stop finds nothing to do.
  EXPECT_TRUE(server->Shutdown(std::chrono::steady_clock::now() + 1s));
}

TEST_F(ServerLifecycle, UpdateReplacesThePendingCountdown) {
  Build(true, 1);
  Start();
  server->UpdateAutoShutdown(true, 3);
  // The first countdown (1 s) must not fire.
  EXPECT_EQ(served.wait_for(1500ms), std::future_status::timeout);
  int64_t left = server->GetShutdownRemaining();
  EXPECT_TRUE(left == 1 || left == 2) << left;
  server->UpdateAutoShutdown(false, 3);
  EXPECT_EQ(server->GetShutdownRemaining(), -1);
  EXPECT_EQ(served.wait_for(2s), std::future_status::timeout);
}

TEST_F(ServerLifecycle, HugeMinutesAreClampedNotWrapped) {
  Build(false, 30);
  Start();
  server->UpdateAutoShutdown(true, std::numeric_limits<int64_t>::max());
  EXPECT_GT(server->GetShutdownRemaining(), int64_t{100} * 365 * 24 * 3600);
}

}  // namespace
}  // namespace pelmor::server
