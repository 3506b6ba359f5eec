#include "fileops/name_rules.h"

#include <gtest/gtest.h>

namespace pelmor::fileops {
namespace {

struct NameCase {
  const char* name;
  const char* error;  // nullptr: accepted
};

// The first broken rule decides, so several cases break two rules at once.
const NameCase kNameCases[] = {
    {"notes.txt", nullptr},
    {"photos/2024/a.jpg", nullptr},
    {"a//b.txt", nullptr},  // empty components pass
    {"a.b.c", nullptr},
    {"dir.v2/x", nullptr},
    {"", "filename is empty"},
    {"..", "filename contains '..'"},
    {"../x.txt", "filename contains '..'"},
    {"a/../b", "filename contains '..'"},
    {"old..notes.txt", "filename contains '..'"},
    {"/..", "filename contains '..'"},          // ".." before the slash rule
    {"a\\..\\b", "filename contains '..'"},     // ".." before the backslash rule
    {"/etc/passwd", "invalid path format"},
    {"dir/", "invalid path format"},
    {"/", "invalid path format"},
    {"/.env", "invalid path format"},           // slash rule before the hidden rule
    {"a\\b.txt", "filename contains backslash"},
    {"C:\\Users\\me\\x.txt", "filename contains backslash"},
    {".\\x", "filename contains backslash"},    // backslash before hidden
    {".env", "hidden files not allowed"},
    {".", "hidden files not allowed"},
    {"a/.git/config", "hidden files not allowed"},
    {"a/b/.hidden", "hidden files not allowed"},
    {"a/./b", "hidden files not allowed"},
};

class NameRulesTest : public ::testing::TestWithParam<NameCase> {};

TEST_P(NameRulesTest, FirstBrokenRuleGivesTheError) {
  const NameCase& c = GetParam();
  auto result = validateFilename(c.name);
  if (c.error == nullptr) {
    EXPECT_TRUE(result.has_value()) << result.error().message();
  } else {
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
  }
}

INSTANTIATE_TEST_SUITE_P(Names, NameRulesTest, ::testing::ValuesIn(kNameCases));

}  // namespace
}  // namespace pelmor::fileops
