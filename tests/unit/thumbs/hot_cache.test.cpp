#include "thumbs/hot_cache.h"

#include <gtest/gtest.h>

namespace pelmor::thumbs {
namespace {

TEST(HotCache, KeepsTheBudgetByDroppingTheLeastRecentlyUsed) {
  HotCache c(100);
  c.Put("a", std::string(40, 'a'));
  c.Put("b", std::string(40, 'b'));
  ASSERT_EQ(c.Get("a"), std::string(40, 'a'));  // a is now the more recent
  c.Put("c", std::string(40, 'c'));
  EXPECT_EQ(c.Get("b"), std::nullopt);
  EXPECT_EQ(c.Get("a"), std::string(40, 'a'));
  EXPECT_EQ(c.Get("c"), std::string(40, 'c'));

  c.Put("c", std::string(60, 'C'));  // replaced, counted once: a (40) + c (60) fit
  EXPECT_EQ(c.Get("a"), std::string(40, 'a'));
  EXPECT_EQ(c.Get("c"), std::string(60, 'C'));

  c.Put("huge", std::string(101, 'h'));  // never fits, evicts nothing
  EXPECT_EQ(c.Get("huge"), std::nullopt);
  EXPECT_TRUE(c.Get("a") && c.Get("c"));
}

}  // namespace
}  // namespace pelmor::thumbs
