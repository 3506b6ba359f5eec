#include "http/byte_range.h"

#include <gtest/gtest.h>

namespace pelmor::http {
namespace {

struct RangeCase {
  std::string header;
  int64_t size;
  // Pairs are inclusive offsets, so "bytes=-200" of 1000 bytes is 800..999, the last 200 bytes.
  std::vector<rangeSpec> want;
  std::string wantErr;  // empty: no error
};

TEST(ParseRange, Cases) {
  const std::string kValues = "invalid range values";
  const std::string kFormat = "invalid range format";
  const std::string kHeader = "invalid range header";
  const std::vector<RangeCase> cases = {
      // Satisfiable single ranges of a 1000-byte file.
      {"bytes=0-499", 1000, {{0, 499}}, ""},
      {"bytes=500-", 1000, {{500, 999}}, ""},
      {"bytes=-200", 1000, {{800, 999}}, ""},
      {"bytes=900-5000", 1000, {{900, 999}}, ""},
      {"bytes=-1000", 1000, {{0, 999}}, ""},
      {"bytes=999-999", 1000, {{999, 999}}, ""},
      {"bytes=+5-+9", 1000, {{5, 9}}, ""},
      // Unsatisfiable forms that give no ranges and no error.
      {"bytes=1000-", 1000, {}, ""},
      {"bytes=-1001", 1000, {}, ""},
      {"bytes=-0", 1000, {}, ""},
      {"bytes=--5", 1000, {}, ""},
      {"bytes=", 1000, {}, ""},
      {"bytes=0-1,1000-", 1000, {}, ""},  // a later piece drops earlier ones
      // Errors.
      {"bytes=500-400", 1000, {}, kValues},
      {"bytes=1000-1001", 1000, {}, kValues},
      {"Bytes=0-1", 1000, {}, kHeader},
      {"bytes 0-1", 1000, {}, kHeader},
      {"bytes", 1000, {}, kHeader},
      {"", 1000, {}, kHeader},
      {" bytes=0-1", 1000, {}, kHeader},
      {"bytes=0-1-2", 1000, {}, kFormat},
      {"bytes=5", 1000, {}, kFormat},
      {"bytes=a-1", 1000, {}, "parse integer \"a\": invalid syntax"},
      {"bytes=1-b", 1000, {}, "parse integer \"b\": invalid syntax"},
      {"bytes=-", 1000, {}, "parse integer \"\": invalid syntax"},
      {"bytes=-x", 1000, {}, "parse integer \"x\": invalid syntax"},
      {"bytes=1 -2", 1000, {}, "parse integer \"1 \": invalid syntax"},
      {"bytes=99999999999999999999-", 1000, {}, "parse integer \"99999999999999999999\": value out of range"},
      {"bytes=0-9223372036854775808", 1000, {}, "parse integer \"9223372036854775808\": value out of range"},
      // Several pieces: all parsed before any count is looked at.
      {"bytes=0-1,5-6", 1000, {{0, 1}, {5, 6}}, ""},
      {"bytes= 0-1 , ,\t-2 ,", 1000, {{0, 1}, {998, 999}}, ""},
      {"bytes=\xC2\xA0" "5-6\xE3\x80\x80", 1000, {{5, 6}}, ""},  // Unicode blanks are trimmed too
      {"bytes=0-1,x-2", 1000, {}, "parse integer \"x\": invalid syntax"},
      {"bytes=0-1,5-4", 1000, {}, kValues},
      // An empty file has no satisfiable range.
      {"bytes=0-", 0, {}, ""},
      {"bytes=-1", 0, {}, ""},
      {"bytes=0-0", 0, {}, kValues},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + " size " + std::to_string(c.size));
    auto got = parseRange(c.header, c.size);
    // An expected empty list with no error is a separate outcome, so only a non-empty wantErr
    // selects the failure branch.
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// ParseInt64 takes the full int64 range with an optional sign, rejects one past the minimum, and
// takes neither a lone sign nor an exponent.
TEST(ParseInt64, Limits) {
  EXPECT_EQ(ParseInt64("9223372036854775807").value(), INT64_MAX);
  EXPECT_EQ(ParseInt64("-9223372036854775808").value(), INT64_MIN);
  EXPECT_EQ(ParseInt64("+0").value(), 0);
  EXPECT_FALSE(ParseInt64("-9223372036854775809").has_value());
  EXPECT_FALSE(ParseInt64("+").has_value());
  EXPECT_FALSE(ParseInt64("1e3").has_value());
}

}  // namespace
}  // namespace pelmor::http
