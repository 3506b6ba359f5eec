#include "common/unique_fd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace pelmor {
namespace {

bool IsOpen(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// Each descriptor is closed exactly once, by whoever holds it last, and
// never by one that gave it away.
TEST(UniqueFd, ClosesOnceByItsLastOwner) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int a = p[0], b = p[1];
  {
    UniqueFd first(a);
    UniqueFd moved(std::move(first));
    EXPECT_FALSE(first.valid());
    EXPECT_TRUE(IsOpen(a)) << "a move leaves the descriptor open";

    UniqueFd other(b);
    other = std::move(moved);  // b is closed, a changes hands
    EXPECT_FALSE(IsOpen(b));
    EXPECT_EQ(other.get(), a);

    other = std::move(other);  // a self-move keeps it
    EXPECT_TRUE(IsOpen(a));
  }
  EXPECT_FALSE(IsOpen(a)) << "the last owner closes it";
}

TEST(UniqueFd, ReleaseGivesUpAndCloseReports) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  {
    UniqueFd kept(p[0]);
    EXPECT_EQ(kept.Release(), p[0]);
  }
  EXPECT_TRUE(IsOpen(p[0])) << "released, so not closed";
  ::close(p[0]);

  UniqueFd w(p[1]);
  EXPECT_EQ(w.Close(), 0);
  EXPECT_FALSE(w.valid());
  EXPECT_FALSE(IsOpen(p[1]));
  EXPECT_EQ(w.Close(), 0) << "closing twice touches no other descriptor";
}

}  // namespace
}  // namespace pelmor
