#include "http/file_serving.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

namespace pelmor::http {
namespace {

// Last-Modified of the file in these cases: Tue, 15 Nov 1994 08:12:31 GMT,
// with a fraction that the whole-second comparison must drop.
constexpr timespec kMod{784887151, 900000000};
// The file time formatted in whole seconds; with kMod's fraction dropped the two compare equal.
constexpr const char* kAt = "Tue, 15 Nov 1994 08:12:31 GMT";
// One second before kAt, so the file counts as modified since this time.
constexpr const char* kBefore = "Tue, 15 Nov 1994 08:12:30 GMT";

struct Case {
  const char* what;
  std::vector<std::pair<const char*, const char*>> headers;
  Precondition want;
};

TEST(EvaluatePreconditions, FollowsTheStandardOrder) {
  // Ordering shown by the cases: If-Match first, If-Unmodified-Since only without it; then
  // If-None-Match, and If-Modified-Since only when that is absent or empty. A failure from the
  // first pair wins over a 304 from the second. One malformed member makes a later "*" count for
  // nothing in If-None-Match.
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
    // With no entity tag passed, a listed tag in If-Match never matches, and one in If-None-Match
    // never causes a 304.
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


// A zeroed stat with only the four fields these cases vary.
struct stat StatOf(dev_t dev, ino_t ino, off_t size, timespec mtime) {
  struct stat st {};
  st.st_dev = dev;
  st.st_ino = ino;
  st.st_size = size;
  st.st_mtim = mtime;
  return st;
}

TEST(FileETag, StrongAndDifferentWhenAnyPartDiffers) {
  const struct stat base = StatOf(2049, 131, 1000, kMod);
  const std::string tag = FileETag(base);
  // Lowercase hex joined by "-": device 2049 is 801, inode 131 is 83, size 1000 is 3e8, then
  // seconds and nanoseconds after a dot, with 900000000 as 35a4e900.
  EXPECT_EQ(tag, "\"801-83-3e8-2ec86d6f.35a4e900\"");
  // Each entry changes one field of base, the last only the nanoseconds; every one must give a
  // different tag.
  const struct stat others[] = {
      StatOf(2050, 131, 1000, kMod), StatOf(2049, 132, 1000, kMod), StatOf(2049, 131, 1001, kMod),
      StatOf(2049, 131, 1000, {kMod.tv_sec + 1, kMod.tv_nsec}), StatOf(2049, 131, 1000, {kMod.tv_sec, 1}),
  };
  for (const auto& st : others) EXPECT_NE(FileETag(st), tag);
}

TEST(EvaluatePreconditions, EntityTagsCompareStronglyForMatchAndWeaklyForNoneMatch) {
  const std::string tag = "\"801-83-3e8-2ec86d6f.35a4e900\"";
  const std::string weak = "W/" + tag, list = "\"x\" , " + tag;
  // If-None-Match compares weakly, so the W/ form of our tag still gives 304; If-Match compares
  // strongly, so the same W/ form fails.
  const std::vector<Case> cases = {
      {"INM our tag", {{"If-None-Match", tag.c_str()}}, Precondition::NotModified},
      {"INM our tag weak", {{"If-None-Match", weak.c_str()}}, Precondition::NotModified},
      {"INM another", {{"If-None-Match", "\"x\""}}, Precondition::Proceed},
      {"INM ours in a list", {{"If-None-Match", list.c_str()}}, Precondition::NotModified},
      {"INM ours overrides IMS", {{"If-None-Match", "\"x\""}, {"If-Modified-Since", kAt}}, Precondition::Proceed},
      {"IM our tag", {{"If-Match", tag.c_str()}}, Precondition::Proceed},
      {"IM our tag weak", {{"If-Match", weak.c_str()}}, Precondition::Failed},
      {"IM another", {{"If-Match", "\"x\""}}, Precondition::Failed},
  };
  for (const auto& c : cases) {
    Headers h;
    for (const auto& [k, v] : c.headers) h.Add(k, v);
    EXPECT_EQ(EvaluatePreconditions(h, kMod, tag), c.want) << c.what;
  }
}

TEST(IfRangeHolds, OnlyOurStrongTagOrOurExactTime) {
  const std::string tag = "\"801-83-3e8-2ec86d6f.35a4e900\"";
  struct RangeCase {
    std::optional<std::string> ifRange;
    bool holds;
  };
  // Only an absent header, our exact strong tag or exactly our time in whole seconds holds; a weak
  // tag, an earlier or later time, junk and an empty value all fail.
  const std::vector<RangeCase> cases = {
      {std::nullopt, true},
      {tag, true},
      {"W/" + tag, false},
      {"\"801-83-3e8-2ec86d6f.0\"", false},
      {kAt, true},
      {kBefore, false},
      {"Tue, 15 Nov 1994 08:12:32 GMT", false},  // a later date is no match either
      {"garbage", false},
      {"", false},
  };
  for (const auto& c : cases) {
    Headers h;
    if (c.ifRange) h.Add("If-Range", *c.ifRange);
    EXPECT_EQ(IfRangeHolds(h, kMod, tag), c.holds) << c.ifRange.value_or("(absent)");
  }
  Headers date;
  date.Add("If-Range", kAt);
  // With an epoch file time there is nothing to compare a date with, so even the exact date fails.
  EXPECT_FALSE(IfRangeHolds(date, timespec{0, 0}, tag)) << "no time to compare with";
}

// The name's extension decides; without a known one the first bytes do,
// read from the start of the file wherever its offset stands (here at the
// end, after the write).
TEST(FileContentType, ExtensionFirstElseTheFirstBytes) {
  // Built with an explicit length of 16 because the signature holds NUL bytes.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  struct {
    const char* name;
    std::string data;
    const char* want;
  } cases[] = {
      {"photo.txt", png, "text/plain; charset=utf-8"},
      {"photo", png, "image/png"},
      {"page", "<!DOCTYPE html><p>hi", "text/html; charset=utf-8"},
      {"blob", std::string("\0\1\2\3", 4), "application/octet-stream"},
      {"empty", "", "text/plain; charset=utf-8"},
  };
  for (const auto& c : cases) {
    // An anonymous in-memory file, so the sniffing reads a real descriptor with nothing left on
    // disk.
    const int fd = memfd_create("content", MFD_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, c.data.data(), c.data.size()), static_cast<ssize_t>(c.data.size()));
    // "photo.txt" shows a known extension beats PNG content; "empty" shows no bytes give plain
    // text.
    EXPECT_EQ(FileContentType(c.name, fd), c.want) << c.name;
    close(fd);
  }
  // A descriptor of -1 gives the same type as an empty file.
  EXPECT_EQ(FileContentType("unreadable", -1), "text/plain; charset=utf-8") << "a failed read sniffs nothing";
}

}  // namespace
}  // namespace pelmor::http
