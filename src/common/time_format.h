#pragma once
// The time and duration texts the server writes: RFC 3339 in local time for
// listings, HTTP dates for Last-Modified and conditional requests, and the
// two log prefixes.

#include <time.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor {

// Local time, "2006-01-02T15:04:05.123456789+08:00": the fraction keeps up to
// nine digits without trailing zeros and is left out when zero; the offset is
// "Z" exactly when the zone's offset is zero.
std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t);
std::string FormatRFC3339Nano(const timespec& t);

// The local time text of the last second asked for. Entries of one listing
// often share their modification second, and localtime_r takes a
// process-wide lock; one of these lives for one listing (one thread), so a
// zone change between listings is always seen.
class LocalTimeCache {
 public:
  // Room for the longest clock text (a year of ten digits and a sign) and
  // zone text.
  static constexpr size_t kClockRoom = 40;
  static constexpr size_t kZoneRoom = 8;
  // "2006-01-02T15:04:05" and the zone, "Z" or "+08:00", of that second:
  // views of the cache's own fields, which are kClockRoom and kZoneRoom
  // bytes long whatever the text's length.
  struct Text {
    std::string_view clock;
    std::string_view zone;
  };
  Text At(time_t sec);

 private:
  bool valid_ = false;
  time_t sec_ = 0;
  unsigned char clockSize_ = 0;
  unsigned char zoneSize_ = 0;
  char clock_[kClockRoom] = {};
  char zone_[kZoneRoom] = {};
};

// The same text as FormatRFC3339Nano, appended to out.
void AppendRFC3339Nano(std::string& out, const timespec& t, LocalTimeCache& local);
// The most bytes that text takes.
inline constexpr size_t kRFC3339NanoMax = 64;
// The same text written at p, which has room for kRFC3339NanoMax bytes;
// returns the end of what it wrote.
char* WriteRFC3339Nano(char* p, const timespec& t, LocalTimeCache& local);

// "Mon, 02 Jan 2006 15:04:05 GMT" (IMF-fixdate, always UTC).
std::string FormatHTTPDate(time_t t);
// Reads IMF-fixdate, RFC 850 ("Monday, 02-Jan-06 15:04:05 GMT") and asctime
// ("Mon Jan  2 15:04:05 2006"); nullopt for anything else, including a
// day that the month does not have. Fractions of a second are dropped.
std::optional<time_t> ParseHTTPDate(std::string_view s);

// "0s", "512ns", "1.5µs", "12.345678ms", "1.000000001s", "1m5s", "2h0m1s".
// Durations above one minute are cut to whole seconds, as the request log
// shows them.
std::string FormatDuration(std::chrono::nanoseconds d);

// "2025/01/31 - 09:05:07", local time (request log).
std::string FormatLogTime(std::chrono::system_clock::time_point t);

}  // namespace pelmor
