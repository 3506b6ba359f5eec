// Percent-encoding of paths: what each caller keeps differs, the rest is
// always encoded, byte by byte.
#include "common/percent_encode.h"

#include <gtest/gtest.h>

namespace pelmor {
namespace {

TEST(PercentEncode, KeepsUnreservedAndTheGivenCharactersOnly) {
  struct Case {
    const char* in;
    const char* keep;
    const char* out;
  } cases[] = {
      {"a-Z_0.9~", "", "a-Z_0.9~"},
      {"dir/sub file.txt", "/", "dir/sub%20file.txt"},
      {"dir/sub", "", "dir%2Fsub"},
      {"100%", "/", "100%25"},
      {"a+b=c;d", "+=;", "a+b=c;d"},
      {"a+b=c;d", "/", "a%2Bb%3Dc%3Bd"},
      {"caf\xc3\xa9", "/", "caf%C3%A9"},
      {"\x7f?#", "/", "%7F%3F%23"},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in, c.keep), c.out) << c.in;
  EXPECT_EQ(PercentEncode(std::string_view("a\0b", 3), "/"), "a%00b");
}

}  // namespace
}  // namespace pelmor
