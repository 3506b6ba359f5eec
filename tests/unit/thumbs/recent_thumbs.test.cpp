#include "thumbs/recent_thumbs.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmor::thumbs {
namespace {

using Clock = RecentThumbs::Clock;
using std::chrono::milliseconds;

RecentThumb Thumb(std::string name, int side, size_t bytes, Clock::time_point checked) {
  RecentThumb t;
  t.name = std::move(name);
  t.side = side;
  t.etag = "\"" + t.name + "\"";
  t.bytes = std::make_shared<const std::string>(bytes, 'x');
  t.checked = checked;
  return t;
}

TEST(RecentThumbs, KeepsTheByteBudgetAndTellsWhatLeaves) {
  const auto now = Clock::now();
  std::vector<std::string> dropped;
  RecentThumbs c(100, std::chrono::seconds(1), [&](const std::string& n) { dropped.push_back(n); });
  ASSERT_TRUE(c.Put(Thumb("a.jpg", 256, 40, now)));
  ASSERT_TRUE(c.Put(Thumb("b.jpg", 256, 40, now)));
  ASSERT_TRUE(c.Fresh("a.jpg", 256, now));  // a is now the more recent
  ASSERT_TRUE(c.Put(Thumb("c.jpg", 256, 40, now)));
  EXPECT_EQ(dropped, std::vector<std::string>{"b.jpg"});
  EXPECT_FALSE(c.Fresh("b.jpg", 256, now));
  EXPECT_EQ(c.TotalBytes(), 80);

  // Replaced, counted once; the one replaced is told as it leaves.
  ASSERT_TRUE(c.Put(Thumb("c.jpg", 256, 60, now)));
  EXPECT_EQ(c.TotalBytes(), 100);
  EXPECT_EQ(c.Fresh("c.jpg", 256, now)->bytes->size(), 60u);
  EXPECT_EQ(dropped.back(), "c.jpg");

  // Larger than the whole budget: not kept, and nothing else goes for it.
  dropped.clear();
  EXPECT_FALSE(c.Put(Thumb("huge.jpg", 256, 101, now)));
  EXPECT_TRUE(dropped.empty());
  EXPECT_EQ(c.Count(), 2u);
}

TEST(RecentThumbs, TrustsACheckOnlyWithinTheValidity) {
  const auto checked = Clock::now();
  RecentThumbs c(1000, milliseconds(1000));
  c.Put(Thumb("a.jpg", 256, 10, checked));
  EXPECT_TRUE(c.Fresh("a.jpg", 256, checked));
  EXPECT_TRUE(c.Fresh("a.jpg", 256, checked + milliseconds(999)));
  EXPECT_FALSE(c.Fresh("a.jpg", 256, checked + milliseconds(1000)));
  EXPECT_FALSE(c.Fresh("a.jpg", 256, checked - milliseconds(1)));  // a clock gone back proves nothing
  EXPECT_FALSE(c.Fresh("a.jpg", 128, checked));                     // another side is another entry
  // A later check of the same name renews the trust.
  c.Put(Thumb("a.jpg", 256, 10, checked + milliseconds(900)));
  EXPECT_TRUE(c.Fresh("a.jpg", 256, checked + milliseconds(1500)));
}

// A changed name takes its own entries (every side) and those of the names
// below it, never those of a name that merely starts alike.
TEST(RecentThumbs, DropsANameAndWhatLiesBelowIt) {
  const auto now = Clock::now();
  const char* kept[] = {"a", "a/x.jpg", "a/b/y.jpg", "ab.jpg", "a-b/z.jpg", "a.jpg", "b/a/x.jpg"};
  struct Case {
    const char* changed;
    std::vector<std::string> gone;
  } cases[] = {
      {"a", {"a", "a/x.jpg", "a/b/y.jpg"}},
      {"a/b", {"a/b/y.jpg"}},
      {"a/x.jpg", {"a/x.jpg"}},
      {"a.jpg", {"a.jpg"}},
      {"nothing", {}},
      {"", {"a", "a/x.jpg", "a/b/y.jpg", "ab.jpg", "a-b/z.jpg", "a.jpg", "b/a/x.jpg"}},
  };
  for (const auto& tc : cases) {
    RecentThumbs c(1 << 20, std::chrono::seconds(1));
    for (const char* name : kept)
      for (int side : {128, 256}) c.Put(Thumb(name, side, 10, now));
    c.DropUnder(tc.changed);
    for (const char* name : kept) {
      const bool gone = std::find(tc.gone.begin(), tc.gone.end(), name) != tc.gone.end();
      for (int side : {128, 256})
        EXPECT_EQ(c.Fresh(name, side, now) == nullptr, gone) << "changed " << tc.changed << ", kept " << name;
    }
    EXPECT_EQ(c.TotalBytes(), static_cast<int64_t>(c.Count()) * 10);
  }
}

}  // namespace
}  // namespace pelmor::thumbs
