/*
 * Tests Thumbnailer, which answers a key from an optional DiskCache or else runs a generator on
 * the given descriptor. Concurrent requests for one key share a single run, no more generations
 * run at once than the worker count, and a failure reaches every waiter without being cached. The
 * generators here count runs and overlap so the tests can check those rules.
 */
#include "thumbs/thumbnailer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "unit/thumbs/temp_dir.h"

namespace pelmor::thumbs {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

ThumbKey Key(uint64_t ino) { return ThumbKey{1, ino, 10, 20, 128}; }

// A generator that counts its runs and the most that ran at once.
struct CountingGenerator {
  std::atomic<int> runs{0};
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  std::chrono::milliseconds work{0};

  // Counts runs and the peak of overlapping runs; the compare-exchange loop raises most only while
  // now exceeds it, retrying whenever another thread changed it first.
  GenerateFn Fn() {
    return [this](int fd, int side) -> Result<std::string> {
      runs++;
      int now = ++running;
      for (int m = most; now > m && !most.compare_exchange_weak(m, now);) {
      }
      std::this_thread::sleep_for(work);
      running--;
      return "thumb of fd " + std::to_string(fd) + " at " + std::to_string(side);
    };
  }
};

// Starts n threads at once, each calling body(i); waits for all.
template <class F>
void RunTogether(int n, F body) {
  // Every thread spins until go is set, so all bodies start as close together as possible.
  std::atomic<bool> go{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < n; ++i)
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      body(i);
    });
  go = true;
  for (auto& t : threads) t.join();
}

TEST(Thumbnailer, ConcurrentRequestsForOneKeyMakeItOnce) {
  for (bool withCache : {true, false}) {
    TempDir dir;
    std::unique_ptr<DiskCache> cache;
    // Without a cache, only the sharing of requests still in flight can keep the count of runs at
    // one.
    if (withCache) cache = std::move(*DiskCache::Open(dir.path(), 1 << 20));
    std::atomic<int> arrived{0};
    std::atomic<int> runs{0};
    // Runs until every caller has come, and a while more for the last ones
    // to reach their wait, so none can arrive after it finished.
    Thumbnailer t(std::move(cache),
                  [&](int fd, int side) -> Result<std::string> {
                    runs++;
                    while (arrived < 8) std::this_thread::sleep_for(1ms);
                    std::this_thread::sleep_for(100ms);
                    return "thumb of fd " + std::to_string(fd) + " at " + std::to_string(side);
                  },
                  4);

    // Filled with failures first, so a slot a caller never wrote would not match the expected
    // thumbnail.
    std::vector<Result<std::string>> got(8, Fail("not run"));
    RunTogether(8, [&](int i) {
      arrived++;
      got[i] = t.Get(Key(1), 42);
    });

    EXPECT_EQ(runs, 1) << "cache " << withCache;
    // Every caller receives the one result, made from descriptor 42 and the key's side, 128.
    for (const auto& r : got) EXPECT_EQ(r, "thumb of fd 42 at 128");
    if (withCache) EXPECT_EQ(dir.Names(), std::set<std::string>{Key(1).FileName()});
  }
}

TEST(Thumbnailer, ServesFromTheCacheAfterwardsAndMakesANewKeyAfresh) {
  TempDir dir;
  CountingGenerator gen;
  Thumbnailer t(std::move(*DiskCache::Open(dir.path(), 1 << 20)), gen.Fn(), 1);
  ASSERT_EQ(t.Get(Key(1), 5), "thumb of fd 5 at 128");
  ASSERT_EQ(t.Get(Key(1), 6), "thumb of fd 5 at 128");  // from the cache, not fd 6
  EXPECT_EQ(gen.runs, 1);
  ASSERT_EQ(t.Get(Key(2), 6), "thumb of fd 6 at 128");
  EXPECT_EQ(gen.runs, 2);
}

TEST(Thumbnailer, NeverRunsMoreGenerationsThanWorkers) {
  CountingGenerator gen;
  gen.work = 50ms;
  Thumbnailer t(nullptr, gen.Fn(), 2);
  // Eight distinct keys, so none can share a run; all eight run, but with two workers and 50 ms
  // each, at most two overlap.
  RunTogether(8, [&](int i) { (void)t.Get(Key(static_cast<uint64_t>(i)), i); });
  EXPECT_EQ(gen.runs, 8);
  EXPECT_EQ(gen.most, 2);
}

TEST(Thumbnailer, AFailureReachesEveryWaiterAndIsNotKept) {
  TempDir dir;
  std::atomic<int> runs{0};
  Thumbnailer t(std::move(*DiskCache::Open(dir.path(), 1 << 20)),
                [&](int, int) -> Result<std::string> {
                  runs++;
                  std::this_thread::sleep_for(200ms);
                  return Fail("broken picture");
                },
                4);
  // Filled with a success string first, so a slot a caller never wrote fails ASSERT_FALSE.
  std::vector<Result<std::string>> got(4, std::string("not run"));
  RunTogether(4, [&](int i) { got[i] = t.Get(Key(1), 3); });
  for (const auto& r : got) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "broken picture");
  }
  EXPECT_EQ(runs, 1);
  // The failure leaves no file in the cache folder.
  EXPECT_TRUE(dir.Names().empty());
  (void)t.Get(Key(1), 3);
  // The next request runs the generator again, so the earlier failure was not kept.
  EXPECT_EQ(runs, 2);
}

}  // namespace
}  // namespace pelmor::thumbs
