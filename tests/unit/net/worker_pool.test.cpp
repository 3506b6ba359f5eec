// The bounded pool the handlers run on.

#include "net/worker_pool.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

using namespace std::chrono_literals;

// Polls done every 2 ms until it holds or the limit passes, returning false on timeout so a stuck
// pool fails an ASSERT instead of hanging the test.
template <class F>
bool WaitFor(F done, std::chrono::milliseconds limit = 3s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Six jobs that block until release is set run on a pool built with 2 and 100ms; the counters show
// at most two run at once while the other four wait.
TEST(WorkerPoolTest, NeverMoreThreadsThanTheCapJobsWaitInLineAndIdleThreadsEnd) {
  WorkerPool pool(2, 100ms);
  std::atomic<int> running{0}, most{0}, finished{0};
  std::atomic<bool> release{false};
  for (int i = 0; i < 6; ++i) {
    pool.Submit([&] {
      int now = ++running;
      // Raises most to now unless it is already at least now; a failed exchange reloads m, so if
      // two jobs race from most 1, most ends at 2.
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      while (!release) std::this_thread::sleep_for(1ms);
      --running;
      ++finished;
    });
  }
  ASSERT_TRUE(WaitFor([&] { return running == 2; }));
  // Leaves 20 ms for any further thread to start before the thread count is checked.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(pool.Threads(), 2u);
  EXPECT_EQ(finished, 0);
  release = true;
  ASSERT_TRUE(WaitFor([&] { return finished == 6; }));
  EXPECT_EQ(most, 2);
  // Without work the threads end.
  EXPECT_TRUE(WaitFor([&] { return pool.Threads() == 0; }));
  // ... and new work starts one again.
  std::atomic<bool> ran{false};
  pool.Submit([&] { ran = true; });
  EXPECT_TRUE(WaitFor([&] { return ran.load(); }));
}

TEST(WorkerPoolTest, DestructionRunsTheJobsStillInLine) {
  std::atomic<int> finished{0};
  {
    // With one thread and a 10 s idle limit, leaving the scope while jobs are still queued must
    // run all four before the destructor returns.
    WorkerPool pool(1, 10s);
    for (int i = 0; i < 4; ++i)
      pool.Submit([&] {
        std::this_thread::sleep_for(5ms);
        ++finished;
      });
  }
  EXPECT_EQ(finished, 4);
}

}  // namespace
}  // namespace pelmor::http
