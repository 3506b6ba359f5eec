#include "common/time_format.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <ctime>
#include <vector>

namespace pelmor {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using std::chrono::system_clock;

// Zones given as POSIX rules, so no zone database is needed; the sign of
// a POSIX offset is the opposite of the RFC 3339 one.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    const char* old = getenv("TZ");
    had_ = old != nullptr;
    if (had_) old_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) setenv("TZ", old_.c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }

 private:
  bool had_ = false;
  std::string old_;
};

system_clock::time_point At(int64_t sec, int64_t nsec = 0) {
  return system_clock::time_point(std::chrono::duration_cast<system_clock::duration>(seconds(sec) + nanoseconds(nsec)));
}

TEST(FormatRFC3339NanoTest, LocalTimeWithTrimmedFraction) {
  struct Case {
    const char* tz;
    int64_t sec, nsec;
    const char* want;
  };
  const Case cases[] = {
      {"UTC0", 1136214245, 0, "2006-01-02T15:04:05Z"},
      {"UTC0", 1136214245, 123456789, "2006-01-02T15:04:05.123456789Z"},
      {"UTC0", 1136214245, 120000000, "2006-01-02T15:04:05.12Z"},
      {"UTC0", 1136214245, 1, "2006-01-02T15:04:05.000000001Z"},
      {"UTC-8", 1136214245, 500000000, "2006-01-02T23:04:05.5+08:00"},
      {"<-0330>3:30", 1136214245, 0, "2006-01-02T11:34:05-03:30"},
      {"<+0545>-5:45", 0, 0, "1970-01-01T05:45:00+05:45"},
      {"UTC0", -1, 999999999, "1969-12-31T23:59:59.999999999Z"},
      // Summer time: the offset is the one in force at that instant.
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1720000000, 0, "2024-07-03T11:46:40+02:00"},
      {"CET-1CEST,M3.5.0,M10.5.0/3", 1700000000, 0, "2023-11-14T23:13:20+01:00"},
      // Offsets that are not whole hours, on both sides, and the widest.
      {"<-0930>9:30", 1136214245, 10, "2006-01-02T05:34:05.00000001-09:30"},
      {"<+1245>-12:45", 1136214245, 100000000, "2006-01-03T03:49:05.1+12:45"},
      {"<+14>-14", 1136214245, 999999999, "2006-01-03T05:04:05.999999999+14:00"},
      {"<-12>12", 1136214245, 10000, "2006-01-02T03:04:05.00001-12:00"},
  };
  for (const auto& c : cases) {
    LocalZone zone(c.tz);
    EXPECT_EQ(FormatRFC3339Nano(At(c.sec, c.nsec)), c.want) << c.tz << " " << c.sec;
    timespec ts{c.sec, c.nsec};
    if (c.sec >= 0) {
      EXPECT_EQ(FormatRFC3339Nano(ts), c.want);
    }
  }
}

// Beyond what a time_point in nanoseconds holds: a file system can store
// such times, and years outside 1000..9999 keep at least four digits.
TEST(FormatRFC3339NanoTest, FarYears) {
  LocalZone zone("UTC0");
  const std::pair<timespec, const char*> cases[] = {
      {{-46388678400, 0}, "0500-01-01T00:00:00Z"},
      {{253402300799, 5}, "9999-12-31T23:59:59.000000005Z"},
      {{253402300800, 0}, "10000-01-01T00:00:00Z"},
  };
  for (const auto& [t, want] : cases) EXPECT_EQ(FormatRFC3339Nano(t), want) << t.tv_sec;
}

// A listing formats many times with one cache: entries of one second share
// it, and the offset changes exactly at the second it changes.
TEST(FormatRFC3339NanoTest, OneCacheForManyTimesAcrossASummerTimeChange) {
  LocalZone zone("CET-1CEST,M3.5.0,M10.5.0/3");
  const int64_t change = 1711846800;  // 2024-03-31 01:00:00 UTC
  const std::pair<timespec, const char*> cases[] = {
      {{change - 1, 0}, "2024-03-31T01:59:59+01:00"},
      {{change - 1, 500000000}, "2024-03-31T01:59:59.5+01:00"},
      {{change, 0}, "2024-03-31T03:00:00+02:00"},
      {{change, 250000000}, "2024-03-31T03:00:00.25+02:00"},
      {{change - 1, 1}, "2024-03-31T01:59:59.000000001+01:00"},
      {{change + 86400 * 300, 0}, "2025-01-25T02:00:00+01:00"},
  };
  LocalTimeCache cache;
  std::string out;
  std::string want;
  for (const auto& [t, text] : cases) {
    AppendRFC3339Nano(out, t, cache);
    out.push_back(',');
    want.append(text).push_back(',');
    EXPECT_EQ(FormatRFC3339Nano(t), text);
  }
  EXPECT_EQ(out, want);
}

TEST(HTTPDateTest, FormatsInGMT) {
  LocalZone zone("UTC-8");  // must not matter
  EXPECT_EQ(FormatHTTPDate(1136214245), "Mon, 02 Jan 2006 15:04:05 GMT");
  EXPECT_EQ(FormatHTTPDate(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(FormatHTTPDate(951782400), "Tue, 29 Feb 2000 00:00:00 GMT");
}

// The date is computed without the C library; it must agree with it on
// every kind of day: leap days, century years, the first and last second of
// a year, instants before 1970.
TEST(HTTPDateTest, AgreesWithTheCLibraryAcrossCenturies) {
  std::vector<time_t> instants = {-1, -86400, -86401, 951868799, 951868800, 4107542399, 4107542400, 253402300799};
  for (time_t t = -5'000'000'000; t < 200'000'000'000; t += 7'777'777'777 / 13) instants.push_back(t);
  for (time_t t : instants) {
    tm g{};
    ASSERT_NE(gmtime_r(&t, &g), nullptr);
    char want[64];
    strftime(want, sizeof want, "%a, %d %b %Y %H:%M:%S GMT", &g);
    EXPECT_EQ(FormatHTTPDate(t), want) << t;
  }
}

TEST(HTTPDateTest, ParsesTheThreeFormsAndNothingElse) {
  const std::pair<const char*, std::optional<time_t>> cases[] = {
      {"Mon, 02 Jan 2006 15:04:05 GMT", 1136214245},
      {"Monday, 02-Jan-06 15:04:05 GMT", 1136214245},
      {"Mon Jan  2 15:04:05 2006", 1136214245},
      {"Mon Jan 2 15:04:05 2006", 1136214245},
      {"Mon Jan 02 15:04:05 2006", 1136214245},
      {"mon, 02 jan 2006 15:04:05 GMT", 1136214245},  // names in any case
      {"Mon, 02 Jan 2006 5:04:05 GMT", 1136178245},   // one-digit hour
      {"Mon, 02 Jan 2006 15:04:05.999 GMT", 1136214245},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Friday, 31-Dec-68 00:00:00 GMT", 3124137600},  // two-digit years below 69 are 20xx
      {"Wed, 21 Oct 2015 07:28:00 GMT", 1445412480},
      {"Fri, 01 Jan 2006 15:04:05 GMT", 1136127845},  // the weekday is not checked
      {"Tue, 29 Feb 2000 00:00:00 GMT", 951782400},
      {"Mon, 29 Feb 2001 00:00:00 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 24:00:00 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:60 GMT", std::nullopt},
      {"Mon, 2 Jan 2006 15:04:05 GMT", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 UTC", std::nullopt},
      {"Mon, 02 Jan 2006 15:04:05 GMT ", std::nullopt},
      {"Mon, 02 Jan 06 15:04:05 GMT", std::nullopt},
      {"2006-01-02T15:04:05Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(ParseHTTPDate(text), want) << text;
}

TEST(FormatDurationTest, UnitsAndTheCutAboveOneMinute) {
  using namespace std::chrono;
  const std::pair<nanoseconds, const char*> cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {512ns, "512ns"},
      {999ns, "999ns"},
      {1000ns, "1\u00b5s"},
      {1500ns, "1.5\u00b5s"},
      {12345678ns, "12.345678ms"},
      {100ms, "100ms"},
      {1s, "1s"},
      {1000000001ns, "1.000000001s"},
      {59s + 900ms, "59.9s"},
      {60s, "1m0s"},
      {65s + 500ms, "1m5s"},
      {2h + 1s + 999ms, "2h0m1s"},
      {-1500ns, "-1.5\u00b5s"},
  };
  for (const auto& [d, want] : cases) EXPECT_EQ(FormatDuration(d), want) << d.count();
}

TEST(LogTimeTest, RequestLogForm) {
  LocalZone zone("UTC-8");
  EXPECT_EQ(FormatLogTime(At(1738285507, 999999999)), "2025/01/31 - 09:05:07");
}

}  // namespace
}  // namespace pelmor
