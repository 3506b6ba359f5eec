#include "fileops/make_dir_all.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "temp_share.h"

namespace pelmor::fileops {
namespace {

using testing::TempShare;

// Making the share folder: missing parents are made, trailing slashes and an
// existing folder are fine, a file in the way is an error and stays a file.
TEST(MakeDirAll, MakesWhatIsMissingAndRefusesAFileInTheWay) {
  TempShare t;
  t.File("file", "x");
  struct {
    const char* rel;
    bool ok;
  } cases[] = {
      {"a/b/c", true},
      {"a/b/c", true},  // again: exists
      {"d/e//", true},
      {"file", false},
      {"file/below", false},
  };
  for (const auto& c : cases) {
    const auto st = MakeDirAll(t.path(c.rel), 0755);
    EXPECT_EQ(st.has_value(), c.ok) << c.rel;
    if (c.ok) EXPECT_TRUE(std::filesystem::is_directory(t.path(c.rel))) << c.rel;
  }
  EXPECT_TRUE(std::filesystem::is_regular_file(t.path("file")));
}

// Only a name that is not there is missing; anything else (a file, a folder,
// a path through a file) is left for the later open to judge.
TEST(PathMissing, OnlyWhenNothingIsThere) {
  TempShare t;
  t.File("file", "x");
  t.Dir("dir");
  struct {
    const char* rel;
    bool missing;
  } cases[] = {
      {"nothing", true}, {"dir/nothing", true}, {"file", false}, {"dir", false}, {"file/below", false},
  };
  for (const auto& c : cases) EXPECT_EQ(PathMissing(t.path(c.rel)), c.missing) << c.rel;
}

}  // namespace
}  // namespace pelmor::fileops
