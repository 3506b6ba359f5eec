#include "http/file_serving.h"

#include <gtest/gtest.h>

#include <vector>

namespace pelmor::http {
namespace {

// Last-Modified of the file in these cases: Tue, 15 Nov 1994 08:12:31 GMT,
// with a fraction that the whole-second comparison must drop.
constexpr timespec kMod{784887151, 900000000};
constexpr const char* kAt = "Tue, 15 Nov 1994 08:12:31 GMT";
constexpr const char* kBefore = "Tue, 15 Nov 1994 08:12:30 GMT";

struct Case {
  const char* what;
  std::vector<std::pair<const char*, const char*>> headers;
  Precondition want;
};

TEST(EvaluatePreconditions, FollowsTheStandardOrder) {
  const std::vector<Case> cases = {
      {"no conditions", {}, Precondition::Proceed},
      {"IMS equal to the time in whole seconds", {{"If-Modified-Since", kAt}}, Precondition::NotModified},
      {"IMS one second earlier", {{"If-Modified-Since", kBefore}}, Precondition::Proceed},
      {"IMS in RFC 850 form", {{"If-Modified-Since", "Tuesday, 15-Nov-94 08:12:31 GMT"}}, Precondition::NotModified},
      {"IMS in asctime form", {{"If-Modified-Since", "Tue Nov 15 08:12:31 1994"}}, Precondition::NotModified},
      {"IMS unreadable is ignored", {{"If-Modified-Since", "yesterday"}}, Precondition::Proceed},
      {"INM star", {{"If-None-Match", "*"}}, Precondition::NotModified},
      {"INM star after a tag", {{"If-None-Match", "\"a\", W/\"b\" ,*"}}, Precondition::NotModified},
      {"INM star after a malformed member", {{"If-None-Match", "abc, *"}}, Precondition::Proceed},
      {"INM with a tag turns IMS off", {{"If-None-Match", "\"a\""}, {"If-Modified-Since", kAt}}, Precondition::Proceed},
      {"empty INM counts as absent", {{"If-None-Match", ""}, {"If-Modified-Since", kAt}}, Precondition::NotModified},
      {"IM star", {{"If-Match", "*"}}, Precondition::Proceed},
      {"IM star after a tag", {{"If-Match", "\"x\", *"}}, Precondition::Proceed},
      {"IM tag never matches", {{"If-Match", "\"x\""}}, Precondition::Failed},
      {"IM malformed", {{"If-Match", "x"}}, Precondition::Failed},
      {"IUS earlier than the time", {{"If-Unmodified-Since", kBefore}}, Precondition::Failed},
      {"IUS equal", {{"If-Unmodified-Since", kAt}}, Precondition::Proceed},
      {"IUS unreadable is ignored", {{"If-Unmodified-Since", "never"}}, Precondition::Proceed},
      {"IM star turns IUS off", {{"If-Match", "*"}, {"If-Unmodified-Since", kBefore}}, Precondition::Proceed},
      {"412 wins over 304", {{"If-Match", "\"x\""}, {"If-None-Match", "*"}}, Precondition::Failed},
      {"IM star then INM star", {{"If-Match", "*"}, {"If-None-Match", "*"}}, Precondition::NotModified},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    EXPECT_EQ(EvaluatePreconditions(h, kMod), c.want) << c.what;
  }
}

// A file time at the epoch is taken as unknown: the dates have nothing to
// compare with, while "*" still counts.
TEST(EvaluatePreconditions, DatesAreIgnoredForAnEpochTime) {
  const timespec epoch{0, 0};
  Headers ims;
  ims.Add("If-Modified-Since", kAt);
  EXPECT_EQ(EvaluatePreconditions(ims, epoch), Precondition::Proceed);
  Headers star;
  star.Add("If-None-Match", "*");
  EXPECT_EQ(EvaluatePreconditions(star, epoch), Precondition::NotModified);
}

}  // namespace
}  // namespace pelmor::http
