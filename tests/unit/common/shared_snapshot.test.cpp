#include "common/shared_snapshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pelmor {
namespace {

std::shared_ptr<const std::string> Text(std::string s) { return std::make_shared<const std::string>(std::move(s)); }

// Each thread keeps what it was given last, shared by every snapshot of one
// type: two of them read in turns, replaced in turns, never answer for each
// other, and a copy kept outlives a replacement.
TEST(SharedSnapshot, ReplacementsAreSeenAndSnapshotsOfOneTypeKeepApart) {
  SharedSnapshot<std::string> a(Text("a1")), b(Text("b1"));
  EXPECT_EQ(*a.Get(), "a1");
  EXPECT_EQ(*b.Get(), "b1");
  EXPECT_EQ(*a.Get(), "a1");
  auto kept = a.Get();
  a.Set(Text("a2"));
  EXPECT_EQ(*a.Get(), "a2");
  EXPECT_EQ(*b.Get(), "b1");
  EXPECT_EQ(*kept, "a1");

  // One destroyed and another made where it was: the new one's value.
  std::optional<SharedSnapshot<std::string>> c(std::in_place, Text("c1"));
  EXPECT_EQ(*c->Get(), "c1");
  c.reset();
  c.emplace(Text("c2"));
  EXPECT_EQ(*c->Get(), "c2");
}

// A reader on another thread sees a replacement at its next read.
TEST(SharedSnapshot, OtherThreadsSeeTheReplacement) {
  SharedSnapshot<std::string> s(Text("0"));
  std::atomic<int> published{0};
  std::atomic<bool> stale{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 2; ++t) {
    readers.emplace_back([&] {
      for (int seen = 0; seen < 200;) {
        const int before = published.load();
        const int got = std::stoi(*s.Get());
        if (got < before) stale = true;  // set before it was published as set
        seen = got;
      }
    });
  }
  for (int i = 1; i <= 200; ++i) {
    s.Set(Text(std::to_string(i)));
    published = i;
  }
  for (auto& r : readers) r.join();
  EXPECT_FALSE(stale);
}

}  // namespace
}  // namespace pelmor
