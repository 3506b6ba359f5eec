/*
 * Tests LockTable, an in-memory store of WebDAV locks on share-relative paths. Acquire grants
 * exclusive or shared, depth-0 or deep locks when they do not conflict. Refresh and Release act
 * through a token plus a path the lock reaches, Covering lists the locks that apply at a path,
 * Touching also counts locks below it, and Forget drops locks by path. Time comes from an injected
 * clock, so expiry is tested without waiting.
 */
#include "dav/lock_table.h"

#include <gtest/gtest.h>

namespace pelmor::dav {
namespace {

using namespace std::chrono_literals;

// A table on a clock the test moves.
struct Fixture {
  // Starts at the clock's epoch. Tests move time by adding to now, which the lambda reads on every
  // call.
  LockTable::Clock::time_point now{};
  LockTable table{[this] { return now; }};
};

TEST(LockTable, ExclusiveAndSharedLocksMeetAsTheyShould) {
  struct Case {
    const char* first;
    bool firstShared, firstDeep;
    const char* second;
    bool secondShared, secondDeep;
    bool granted;
  };
  const Case cases[] = {
      {"a", false, false, "a", false, false, false},
      {"a", true, false, "a", true, false, true},    // shared with shared
      {"a", true, false, "a", false, false, false},  // exclusive meets shared
      {"d", false, true, "d/x", false, false, false},  // below a deep lock
      {"d", false, false, "d/x", false, false, true},  // a depth-0 lock covers only its root
      {"d/x", false, false, "d", false, true, false},  // a deep lock over an existing one
      {"d/x", false, false, "d", false, false, true},
      {"", true, true, "any/where", true, false, true},
      {"", false, true, "any/where", true, false, false},
      {"ab", false, true, "abc", false, false, true},  // a prefix of the name is not a parent
  };
  // Each case gets a fresh Fixture, so earlier grants do not affect later ones. The empty path is
  // the share root, so a deep lock there reaches every path.
  for (const auto& c : cases) {
    Fixture f;
    ASSERT_TRUE(f.table.Acquire(c.first, c.firstShared, c.firstDeep, "", 60s));
    EXPECT_EQ(f.table.Acquire(c.second, c.secondShared, c.secondDeep, "", 60s).has_value(), c.granted)
        << c.first << " then " << c.second;
  }
}

TEST(LockTable, LocksLapseUnlessRefreshed) {
  Fixture f;
  auto lock = f.table.Acquire("a", false, false, "<D:owner xmlns:D=\"DAV:\">me</D:owner>", 100s);
  ASSERT_TRUE(lock);
  EXPECT_TRUE(lock->token.starts_with("opaquelocktoken:"));
  // The refresh at 90 s restarts the 100 s timeout, so the lock now ends at 190 s: it still holds
  // at 180 s and has lapsed at 191 s.
  f.now += 90s;
  auto refreshed = f.table.Refresh(lock->token, "a", 100s);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(refreshed->ownerXml, "<D:owner xmlns:D=\"DAV:\">me</D:owner>");
  f.now += 90s;  // 180 s after the lock, 90 s after the refresh
  EXPECT_EQ(f.table.Covering("a").size(), 1u);
  f.now += 11s;
  EXPECT_TRUE(f.table.Covering("a").empty());
  EXPECT_FALSE(f.table.Refresh(lock->token, "a", 100s));
  EXPECT_TRUE(f.table.Acquire("a", false, false, "", 10s));  // the ground is free again
}

TEST(LockTable, TokensActOnlyWhereTheirLockReaches) {
  Fixture f;
  auto deep = f.table.Acquire("d", false, true, "", 60s);
  auto flat = f.table.Acquire("e", false, false, "", 60s);
  ASSERT_TRUE(deep && flat);
  EXPECT_NE(deep->token, flat->token);
  // A deep lock's token works from any path below its root. A depth-0 lock's token does not reach
  // its children, and no token acts on another lock's path.
  EXPECT_TRUE(f.table.Refresh(deep->token, "d/x/y", 60s));  // through a member
  EXPECT_FALSE(f.table.Refresh(flat->token, "e/x", 60s));
  EXPECT_FALSE(f.table.Refresh(deep->token, "e", 60s));
  EXPECT_FALSE(f.table.Release(flat->token, "d"));
  EXPECT_EQ(f.table.Touching("").size(), 2u);
  EXPECT_EQ(f.table.Touching("d/x").size(), 1u);
  EXPECT_TRUE(f.table.Release(deep->token, "d/x"));
  EXPECT_TRUE(f.table.Covering("d/x").empty());
  f.table.Forget("e");
  EXPECT_TRUE(f.table.Touching("").empty());
}

TEST(ParseTimeout, TakesTheFirstUsableEntryWithinTheCap) {
  // Empty, zero or negative values fall back to kDefaultTimeout. Infinite and overlarge numbers
  // are capped at kMaxTimeout, and an entry that cannot be parsed is skipped in favour of the next
  // one.
  EXPECT_EQ(ParseTimeout(""), kDefaultTimeout);
  EXPECT_EQ(ParseTimeout("Second-60"), 60s);
  EXPECT_EQ(ParseTimeout("Second-x, Second-5"), 5s);
  EXPECT_EQ(ParseTimeout("Infinite, Second-5"), kMaxTimeout);
  EXPECT_EQ(ParseTimeout("Second-99999999999999999999"), kMaxTimeout);
  EXPECT_EQ(ParseTimeout("Second-0"), kDefaultTimeout);
  EXPECT_EQ(ParseTimeout("Second--5"), kDefaultTimeout);
}

}  // namespace
}  // namespace pelmor::dav
