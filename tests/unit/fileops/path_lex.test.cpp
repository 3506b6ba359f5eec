/*
 * Tests the lexical path helpers against fixed inputs and exact expected strings. CleanPath
 * collapses separators, "." and "..", and JoinPath combines two parts and then cleans them.
 * RelPath walks from a base to a target, AbsPath anchors a path at the working directory, and
 * Extension takes the suffix of the last component only.
 */
#include "fileops/path_lex.h"

#include <gtest/gtest.h>

namespace pelmor::fileops {
namespace {

TEST(CleanPathTest, CollapsesDotsAndSeparators) {
  // At the root a ".." has nothing to climb and is dropped, so "/../a" gives "/a". In a relative
  // path an unmatched ".." is kept, so "a/../.." gives "..". An empty path cleans to ".".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {"/", "/"},           {"a//b/", "a/b"},      {"./a/./b", "a/b"},
      {"/a/b/../c", "/a/c"}, {"/../a", "/a"},   {"a/../..", ".."},     {"../../a", "../../a"},
      {"a/b/../../..", ".."}, {"/home/u/Pelmor/./x", "/home/u/Pelmor/x"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(CleanPath(in), want) << in;
}

TEST(JoinPathTest, SkipsEmptyPartsAndCleans) {
  EXPECT_EQ(JoinPath("", ""), "");
  EXPECT_EQ(JoinPath("", "a/b"), "a/b");
  EXPECT_EQ(JoinPath("share/", ""), "share");
  // The expected value is the cleaned form of the two parts joined by a slash:
  // "/srv/../share/a//b" becomes "/share/a/b".
  EXPECT_EQ(JoinPath("/srv/../share", "a//b"), "/share/a/b");
}

TEST(RelPathTest, WalksUpOnlyWhenTargetLeavesBase) {
  const std::pair<const char*, const char*> ok[] = {
      {"/a/b", "/a/b"}, {"/a", "/a/b/c"}, {"/a/b", "/a"}, {"/a/b", "/a/c/d"}, {"/", "/x"}, {"/a/b", "/"},
  };
  // Each want[i] belongs to ok[i]. For example, "/a/b" to "/a/c/d" climbs one level to "/a" and
  // then descends, giving "../c/d".
  const char* want[] = {".", "b/c", "..", "../c/d", "x", "../.."};
  for (size_t i = 0; i < std::size(ok); ++i) {
    auto r = RelPath(ok[i].first, ok[i].second);
    ASSERT_TRUE(r.has_value()) << ok[i].first << " " << ok[i].second;
    EXPECT_EQ(*r, want[i]);
  }
  // A relative target has no path from an absolute base, so the result is empty rather than a
  // string.
  EXPECT_FALSE(RelPath("/a", "b").has_value());
}

TEST(AbsPathTest, TakesRelativePathsAgainstWorkingDirectory) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*AbsPath("x/../y"), JoinPath(cwd, "y"));
  EXPECT_EQ(*AbsPath(""), CleanPath(cwd));
  EXPECT_EQ(*AbsPath("/a/./b/"), "/a/b");
}

TEST(ExtensionTest, LastDotOfLastComponentOnly) {
  EXPECT_EQ(Extension("archive.tar.gz"), ".gz");
  EXPECT_EQ(Extension("README"), "");
  EXPECT_EQ(Extension("v1.2/README"), "");
  EXPECT_EQ(Extension("sub/notes.txt"), ".txt");
  // A name that ends in a dot yields "." and not an empty extension.
  EXPECT_EQ(Extension("trailing."), ".");
}

}  // namespace
}  // namespace pelmor::fileops
