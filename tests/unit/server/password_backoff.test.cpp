#include "server/password_backoff.h"

#include <gtest/gtest.h>

namespace pelmor::server {
namespace {

using std::chrono::seconds;

class PasswordBackoffTest : public ::testing::Test {
 protected:
  PasswordBackoff backoff{[this] { return now; }};
  PasswordBackoff::Clock::time_point now{std::chrono::hours(1000)};

  // One whole attempt: the wait Begin asked for (zero when it went ahead),
  // and whether the failure started a burst.
  std::pair<seconds, bool> Try(const std::string& addr, bool right) {
    auto wait = backoff.Begin(addr);
    if (wait.count() > 0) return {wait, false};
    return {seconds(0), backoff.Finish(addr, right)};
  }
};

TEST_F(PasswordBackoffTest, FiveFreeThenDoublingUpToThirtySeconds) {
  // Wrong passwords one after another, each as soon as it is allowed.
  struct Step {
    seconds waitBefore;  // what an attempt right after the previous failure is told
    bool burstStarts;
  } steps[] = {
      {seconds(0), false}, {seconds(0), false}, {seconds(0), false}, {seconds(0), false},
      {seconds(0), true},  // the fifth failure starts the slow-down: logged once
      {seconds(1), false}, {seconds(2), false}, {seconds(4), false}, {seconds(8), false},
      {seconds(16), false}, {seconds(30), false}, {seconds(30), false},
  };
  int n = 0;
  for (const auto& s : steps) {
    ++n;
    auto wait = backoff.Begin("10.0.0.2");
    EXPECT_EQ(wait, s.waitBefore) << "attempt " << n;
    if (wait.count() > 0) {
      // Half-way through the wait it is still refused, with what remains.
      now += wait / 2;
      EXPECT_EQ(backoff.Begin("10.0.0.2"), wait - wait / 2) << "attempt " << n;
      now += wait - wait / 2;
      ASSERT_EQ(backoff.Begin("10.0.0.2"), seconds(0)) << "attempt " << n;
    }
    EXPECT_EQ(backoff.Finish("10.0.0.2", false), s.burstStarts) << "attempt " << n;
  }
  // Another address is not affected.
  EXPECT_EQ(Try("10.0.0.3", false), std::make_pair(seconds(0), false));
}

TEST_F(PasswordBackoffTest, RightPasswordOrQuietTimeClearsTheAddress) {
  for (int i = 0; i < 5; ++i) Try("a", false);
  now += seconds(1);
  EXPECT_EQ(Try("a", true).first, seconds(0));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(Try("a", false), std::make_pair(seconds(0), false)) << i;
  EXPECT_EQ(Try("a", false), std::make_pair(seconds(0), true));  // a new burst is logged again

  for (int i = 0; i < 9; ++i) {
    now += seconds(30);
    Try("b", false);
  }
  now += PasswordBackoff::kForgetAfter - seconds(1);
  EXPECT_EQ(Try("b", false).first, seconds(0));  // allowed, but still counted
  EXPECT_EQ(backoff.Begin("b"), seconds(30));
  now += PasswordBackoff::kForgetAfter;
  for (int i = 0; i < 5; ++i) EXPECT_EQ(Try("b", false).first, seconds(0)) << i;
}

TEST_F(PasswordBackoffTest, ParallelAttemptsGetNoMoreThanSequentialOnes) {
  // Five go ahead at once; the sixth has to wait for them to be judged.
  for (int i = 0; i < 5; ++i) ASSERT_EQ(backoff.Begin("a"), seconds(0)) << i;
  EXPECT_EQ(backoff.Begin("a"), seconds(1));
  for (int i = 0; i < 5; ++i) backoff.Finish("a", false);
  EXPECT_EQ(backoff.Begin("a"), seconds(1));
  now += seconds(1);
  ASSERT_EQ(backoff.Begin("a"), seconds(0));
  EXPECT_EQ(backoff.Begin("a"), seconds(1));  // one at a time past the free ones
}

TEST_F(PasswordBackoffTest, MemoryStaysBounded) {
  for (size_t i = 0; i < PasswordBackoff::kMaxEntries + 500; ++i) {
    now += std::chrono::milliseconds(1);
    Try("fd00::" + std::to_string(i), false);
  }
  EXPECT_EQ(backoff.Size(), PasswordBackoff::kMaxEntries);
  // Quiet addresses are forgotten, and a right password leaves nothing behind.
  now += PasswordBackoff::kForgetAfter;
  Try("192.168.0.9", true);
  EXPECT_EQ(backoff.Size(), 0u);
}

}  // namespace
}  // namespace pelmor::server
