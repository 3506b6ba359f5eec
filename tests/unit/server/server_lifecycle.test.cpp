// Start, auto-shutdown and stop of the whole Server, with a short "minute".

#include "server/server.h"

#include <unistd.h>

#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "net/http_server.h"

namespace pelmor::server {
namespace {

using namespace std::chrono_literals;

class ServerLifecycle : public ::testing::Test {
 protected:
  void Build(bool autoShutdown, int64_t minutes) {
    config::Config c = config::DefaultConfig();
    c.Server.Port = 0;  // any free port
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
  void Start() {
    served = std::async(std::launch::async, [this] { return server->Start(); });
    std::this_thread::sleep_for(100ms);
  }
  void TearDown() override {
    if (server) (void)server->Shutdown(std::chrono::steady_clock::now() + 2s);
    if (served.valid()) served.wait();
    std::error_code ignored;
    std::filesystem::remove_all(share, ignored);
  }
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
