// The query back-off of a browse and its entry queue.

#include <gtest/gtest.h>

#include <thread>

#include "mdns/entry_queue.h"
#include "mdns/query_backoff.h"

namespace pelmor::mdns {
namespace {

using std::chrono::milliseconds;
using std::chrono::minutes;

TEST(QueryBackoff, WaitsGrowByHalfWithinTheirJitterUpToAMinute) {
  // Drawing 0 gives the shortest wait (half the interval), drawing almost 1 the longest.
  struct Case {
    double draw;
    std::vector<long> waitsMs;
  } cases[] = {
      {0.0, {2000, 3000, 4500, 6750, 10125, 15187, 22781, 30000, 30000}},
      {0.999999, {5999, 8999, 13499, 20249, 30374, 45562, 68343, 89999, 89999}},
  };
  for (const auto& c : cases) {
    QueryBackoff b([&] { return c.draw; });
    for (long want : c.waitsMs) {
      auto w = b.Next(milliseconds(0));
      ASSERT_TRUE(w);
      EXPECT_EQ(w->count(), want) << "draw " << c.draw;
    }
  }
}

TEST(QueryBackoff, GivesUpAfterFifteenMinutes) {
  QueryBackoff b([] { return 0.0; });
  EXPECT_TRUE(b.Next(minutes(14)));
  EXPECT_FALSE(b.Next(minutes(15)));
}

TEST(EntryQueue, ClosesOnceAndStillHandsOutWhatWasQueued) {
  BoundedQueue<int> q(10);
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(q.Push(i));
  // An eleventh push waits for room until the consumer takes one.
  std::thread producer([&] { EXPECT_TRUE(q.Push(10)); });
  std::vector<int> got;
  for (int i = 0; i < 11; ++i) got.push_back(*q.Pop());
  producer.join();
  EXPECT_TRUE(q.Push(11));
  EXPECT_TRUE(q.Close());
  EXPECT_FALSE(q.Close());
  EXPECT_FALSE(q.Push(12));
  got.push_back(*q.Pop());
  EXPECT_FALSE(q.Pop());
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
}

}  // namespace
}  // namespace pelmor::mdns
