/*
 * Checks TokenManager's issuing, checking, revoking and background sweep against a clock the test
 * moves by hand and passes in as TokenManager::Clock, so expiry happens when the test says and not
 * after real waiting. A token is a 64-character lowercase hex string bound to one filename and
 * valid up to and including ExpiresAt. A check made after expiry removes the token, while a check
 * with the wrong name leaves it in place. The optional third argument sets the sweep's interval,
 * and the last test runs all operations at once for the sanitizer build.
 */
#include "server/token_manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

namespace pelmor::server {
namespace {

using namespace std::chrono_literals;
using SysTime = std::chrono::system_clock::time_point;

// A clock the test moves by hand; safe to read from the sweep's thread.
struct FakeClock {
  // A fixed starting count; only the advances matter. It is atomic because the sweep thread reads
  // it while the test moves it.
  std::atomic<int64_t> ns{1'700'000'000'000'000'000};
  // Converts to system_clock's own duration, which may be coarser than nanoseconds.
  SysTime Now() const { return SysTime(std::chrono::duration_cast<SysTime::duration>(std::chrono::nanoseconds(ns.load()))); }
  void Advance(std::chrono::nanoseconds d) { ns += d.count(); }
  // Captures this, so each test declares the clock before the manager and the clock outlives every
  // call.
  TokenManager::Clock Fn() {
    return [this] { return Now(); };
  }
};

TEST(TokenManager, GeneratesDistinctHexTokens) {
  FakeClock clock;
  auto m = NewTokenManager(300s, clock.Fn());
  std::set<std::string> seen;
  for (int i = 0; i < 100; ++i) {
    auto t = m->GenerateToken("sub/a.txt");
    ASSERT_TRUE(t.has_value()) << t.error().message();
    ASSERT_EQ(t->Token.size(), 64u);
    ASSERT_EQ(t->Token.find_first_not_of("0123456789abcdef"), std::string::npos) << t->Token;
    EXPECT_EQ(t->Filename, "sub/a.txt");
    // With the clock standing still, expiry is exactly the creation instant plus the 300 s
    // lifetime.
    EXPECT_EQ(t->ExpiresAt, clock.Now() + 300s);
    seen.insert(t->Token);
  }
  EXPECT_EQ(seen.size(), 100u);
  EXPECT_EQ(m->size(), 100u);
}

TEST(TokenManager, Validation) {
  struct Case {
    std::string label;
    std::chrono::nanoseconds after;  // time since the token was made
    std::string name;
    bool want;
    size_t leftAfter;  // tokens still held after the check
  };
  // The expiry instant itself still passes, and 1 ns later fails and removes the token. A wrong
  // name fails but keeps the token.
  const std::vector<Case> cases = {
      {"same name at once", 0s, "a.txt", true, 1},
      {"same name at the expiry instant", 300s, "a.txt", true, 1},
      {"one nanosecond after expiry", 300s + 1ns, "a.txt", false, 0},
      {"301 seconds later", 301s, "a.txt", false, 0},
      {"another name", 10s, "b.txt", false, 1},
      {"name differing in case", 10s, "A.txt", false, 1},
      {"name with a trailing slash", 10s, "a.txt/", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    FakeClock clock;
    auto m = NewTokenManager(300s, clock.Fn());
    auto t = m->GenerateToken("a.txt");
    ASSERT_TRUE(t.has_value());
    clock.Advance(c.after);
    EXPECT_EQ(m->ValidateToken(t->Token, c.name), c.want);
    EXPECT_EQ(m->size(), c.leftAfter);
  }
}

TEST(TokenManager, RefusedForAnotherNameStaysValidForItsOwn) {
  FakeClock clock;
  auto m = NewTokenManager(300s, clock.Fn());
  auto t = m->GenerateToken("a.txt").value();
  EXPECT_FALSE(m->ValidateToken(t.Token, "b.txt"));
  EXPECT_TRUE(m->ValidateToken(t.Token, "a.txt"));
  // An empty or shortened token is refused.
  EXPECT_FALSE(m->ValidateToken("", "a.txt"));
  EXPECT_FALSE(m->ValidateToken(t.Token.substr(1), "a.txt"));
}

TEST(TokenManager, ExpiredTokenIsForgottenEvenIfTheClockGoesBack) {
  FakeClock clock;
  auto m = NewTokenManager(300s, clock.Fn());
  auto t = m->GenerateToken("a.txt").value();
  clock.Advance(301s);
  EXPECT_FALSE(m->ValidateToken(t.Token, "a.txt"));
  // Once removed, the token does not come back when the clock is moved back.
  clock.Advance(-301s);
  EXPECT_FALSE(m->ValidateToken(t.Token, "a.txt"));
}

TEST(TokenManager, RevokeEndsOneTokenOnly) {
  FakeClock clock;
  auto m = NewTokenManager(300s, clock.Fn());
  auto first = m->GenerateToken("a.txt").value();
  auto second = m->GenerateToken("a.txt").value();
  m->RevokeToken(first.Token);
  // Revoking an already revoked or unknown token changes nothing.
  m->RevokeToken(first.Token);  // twice is harmless
  m->RevokeToken("unknown");
  EXPECT_FALSE(m->ValidateToken(first.Token, "a.txt"));
  EXPECT_TRUE(m->ValidateToken(second.Token, "a.txt"));
  EXPECT_EQ(m->size(), 1u);
}

// The sweep removes tokens whose expiry lies before its "now", and only those.
TEST(TokenManager, SweepRemovesExpiredTokens) {
  FakeClock clock;
  auto m = NewTokenManager(300s, clock.Fn(), 5ms);
  ASSERT_TRUE(m->GenerateToken("old.txt").has_value());  // expires at +300s
  clock.Advance(100s);
  auto edge = m->GenerateToken("edge.txt").value();  // expires at +400s
  clock.Advance(100s);
  auto fresh = m->GenerateToken("fresh.txt").value();  // expires at +500s
  clock.Advance(101s);  // +301s: only the first is past its expiry

  // Polls for up to 10 s instead of sleeping a fixed time, since the sweep runs on its own thread
  // and schedule.
  for (auto until = std::chrono::steady_clock::now() + 10s; m->size() != 2 && std::chrono::steady_clock::now() < until;)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(m->size(), 2u);

  // The sweep removes only expiries strictly before its now, so the token expiring exactly now
  // stays.
  clock.Advance(99s);  // +400s: the second expires exactly now and is kept
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(m->size(), 2u);
  EXPECT_TRUE(m->ValidateToken(edge.Token, "edge.txt"));
  EXPECT_TRUE(m->ValidateToken(fresh.Token, "fresh.txt"));
}

TEST(TokenManager, DestructorStopsTheSweepAtOnce) {
  auto start = std::chrono::steady_clock::now();
  { auto m = NewTokenManager(300s); }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
}

// Making, checking and revoking from many threads while the sweep runs;
// meant for the sanitizer build.
TEST(TokenManager, ConcurrentUse) {
  auto m = NewTokenManager(300s, {}, 1ms);
  std::vector<std::thread> workers;
  std::atomic<int> failures{0};
  for (int w = 0; w < 4; ++w) {
    workers.emplace_back([&, w] {
      std::string name = "f" + std::to_string(w);
      for (int i = 0; i < 500; ++i) {
        auto t = m->GenerateToken(name);
        if (!t || !m->ValidateToken(t->Token, name)) ++failures;
        m->RevokeToken(t->Token);
        if (m->ValidateToken(t->Token, name)) ++failures;
      }
    });
  }
  for (auto& t : workers) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Every token was revoked after use, so none remain.
  EXPECT_EQ(m->size(), 0u);
}

}  // namespace
}  // namespace pelmor::server
