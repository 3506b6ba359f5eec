#include "common/time_format.h"

#include "common/ascii.h"

#include <array>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace pelmor {
namespace {

constexpr std::array<std::string_view, 7> kShortDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 7> kLongDays = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                                       "Thursday", "Friday", "Saturday"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

struct SplitTime {
  time_t sec;
  long nsec;  // 0..999999999
};

SplitTime Split(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  // Floor division, so instants before 1970 keep a positive fraction.
  int64_t sec = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    --sec;
  }
  return {static_cast<time_t>(sec), static_cast<long>(frac)};
}

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The proleptic Gregorian date of a day counted from 1970-01-01.
struct Civil {
  int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};
Civil CivilFromDays(int64_t z) {
  z += 719468;
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

int DaysIn(int month, int64_t year) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && year % 4 == 0 && (year % 100 != 0 || year % 400 == 0)) return 29;
  return kDays[month - 1];
}


// A cursor over the text being parsed; every step fails softly so that a
// format is simply "all steps succeeded and nothing is left".
class Scanner {
 public:
  explicit Scanner(std::string_view s) : s_(s) {}

  bool Literal(std::string_view lit) {
    if (s_.substr(0, lit.size()) != lit) return false;
    s_.remove_prefix(lit.size());
    return true;
  }
  // Day and month names match without regard to letter case.
  template <size_t N>
  bool Name(const std::array<std::string_view, N>& names, int* index) {
    for (size_t i = 0; i < N; ++i) {
      if (s_.size() >= names[i].size() && EqualFold(s_.substr(0, names[i].size()), names[i])) {
        s_.remove_prefix(names[i].size());
        *index = static_cast<int>(i);
        return true;
      }
    }
    return false;
  }
  // Exactly `digits` digits, or (when minDigits < digits) one up to `digits`.
  bool Number(int minDigits, int digits, int* out) {
    int n = 0, v = 0;
    while (n < digits && n < static_cast<int>(s_.size()) && s_[n] >= '0' && s_[n] <= '9') {
      v = v * 10 + (s_[n] - '0');
      ++n;
    }
    if (n < minDigits) return false;
    s_.remove_prefix(n);
    *out = v;
    return true;
  }
  // "15:04:05" with a one- or two-digit hour, and an optional fraction that
  // is read and dropped.
  bool Clock(int* h, int* m, int* sec) {
    if (!Number(1, 2, h) || !Literal(":") || !Number(2, 2, m) || !Literal(":") || !Number(2, 2, sec))
      return false;
    if (s_.size() >= 2 && (s_[0] == '.' || s_[0] == ',') && s_[1] >= '0' && s_[1] <= '9') {
      size_t n = 1;
      while (n < s_.size() && s_[n] >= '0' && s_[n] <= '9') ++n;
      s_.remove_prefix(n);
    }
    return *h < 24 && *m < 60 && *sec < 60;
  }
  // A zone abbreviation: "UTC", three capitals, or four or five ending in
  // "T". All are read as UTC: HTTP dates are GMT by definition.
  bool Zone() {
    if (Literal("UTC")) return true;
    size_t n = 0;
    while (n < s_.size() && s_[n] >= 'A' && s_[n] <= 'Z') ++n;
    if (n == 3 || ((n == 4 || n == 5) && s_[n - 1] == 'T')) {
      s_.remove_prefix(n);
      return true;
    }
    return false;
  }
  bool Done() const { return s_.empty(); }
  bool PeekBlank() const { return !s_.empty() && s_[0] == ' '; }

 private:
  std::string_view s_;
};

struct Fields {
  int64_t year = 0;
  int month = 0;  // 1..12
  int day = 0, hour = 0, min = 0, sec = 0;
};

std::optional<time_t> ToTime(const Fields& f) {
  if (f.day < 1 || f.day > DaysIn(f.month, f.year)) return std::nullopt;
  int64_t days = DaysFromCivil(f.year, static_cast<unsigned>(f.month), static_cast<unsigned>(f.day));
  return static_cast<time_t>(days * 86400 + f.hour * 3600 + f.min * 60 + f.sec);
}

// "Mon, 02 Jan 2006 15:04:05 GMT"
std::optional<time_t> ParseIMF(std::string_view s) {
  Scanner sc(s);
  Fields f;
  int wd, mon, year;
  if (!sc.Name(kShortDays, &wd) || !sc.Literal(", ") || !sc.Number(2, 2, &f.day) || !sc.Literal(" ") ||
      !sc.Name(kMonths, &mon) || !sc.Literal(" ") || !sc.Number(4, 4, &year) || !sc.Literal(" ") ||
      !sc.Clock(&f.hour, &f.min, &f.sec) || !sc.Literal(" GMT") || !sc.Done())
    return std::nullopt;
  f.month = mon + 1;
  f.year = year;
  return ToTime(f);
}

// "Monday, 02-Jan-06 15:04:05 GMT"
std::optional<time_t> ParseRFC850(std::string_view s) {
  Scanner sc(s);
  Fields f;
  int wd, mon, yy;
  if (!sc.Name(kLongDays, &wd) || !sc.Literal(", ") || !sc.Number(2, 2, &f.day) || !sc.Literal("-") ||
      !sc.Name(kMonths, &mon) || !sc.Literal("-") || !sc.Number(2, 2, &yy) || !sc.Literal(" ") ||
      !sc.Clock(&f.hour, &f.min, &f.sec) || !sc.Literal(" ") || !sc.Zone() || !sc.Done())
    return std::nullopt;
  f.month = mon + 1;
  f.year = yy >= 69 ? 1900 + yy : 2000 + yy;
  return ToTime(f);
}

// "Mon Jan  2 15:04:05 2006" (the day may also be written "02" or "2").
std::optional<time_t> ParseAsctime(std::string_view s) {
  Scanner sc(s);
  Fields f;
  int wd, mon, year;
  if (!sc.Name(kShortDays, &wd) || !sc.Literal(" ") || !sc.Name(kMonths, &mon) || !sc.Literal(" "))
    return std::nullopt;
  if (sc.PeekBlank()) sc.Literal(" ");
  if (!sc.Number(1, 2, &f.day) || !sc.Literal(" ") || !sc.Clock(&f.hour, &f.min, &f.sec) ||
      !sc.Literal(" ") || !sc.Number(4, 4, &year) || !sc.Done())
    return std::nullopt;
  f.month = mon + 1;
  f.year = year;
  return ToTime(f);
}

tm LocalTm(time_t sec) {
  tm out{};
  localtime_r(&sec, &out);
  return out;
}

// Go-style fraction: ".5", ".000001"; nothing at all for zero.
void AppendFraction(std::string& out, uint64_t frac, int digits) {
  char buf[24];
  buf[0] = '.';
  for (int i = digits; i > 0; --i) {
    buf[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  int end = digits;
  while (end > 0 && buf[end] == '0') --end;
  if (end > 0) out.append(buf, static_cast<size_t>(end) + 1);
}

// printf's "%0<width>d": at least `width` characters, zeros after the sign.
char* PutPadded(char* p, long v, int width) {
  char digits[24];
  auto r = std::to_chars(digits, digits + sizeof digits, v);
  const char* d = digits;
  if (*d == '-') {
    *p++ = *d++;
    --width;
  }
  for (long n = r.ptr - d; n < width; ++n) *p++ = '0';
  while (d != r.ptr) *p++ = *d++;
  return p;
}

// Two digits for 0..99, the common case of every clock field.
char* Put2(char* p, long v) {
  if (v < 0 || v > 99) return PutPadded(p, v, 2);
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

}  // namespace

LocalTimeCache::Text LocalTimeCache::At(time_t sec) {
  if (!valid_ || sec != sec_) {
    const tm lt = LocalTm(sec);
    char* p = clock_;
    p = lt.tm_year >= -1900 && lt.tm_year <= 9999 - 1900
            ? Put2(Put2(p, (lt.tm_year + 1900) / 100), (lt.tm_year + 1900) % 100)
            : PutPadded(p, lt.tm_year + 1900L, 4);
    *p++ = '-';
    p = Put2(p, lt.tm_mon + 1);
    *p++ = '-';
    p = Put2(p, lt.tm_mday);
    *p++ = 'T';
    p = Put2(p, lt.tm_hour);
    *p++ = ':';
    p = Put2(p, lt.tm_min);
    *p++ = ':';
    p = Put2(p, lt.tm_sec);
    clockSize_ = static_cast<unsigned char>(p - clock_);
    long off = lt.tm_gmtoff;
    p = zone_;
    if (off == 0) {
      *p++ = 'Z';
    } else {
      *p++ = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      p = Put2(p, off / 3600);
      *p++ = ':';
      p = Put2(p, (off / 60) % 60);
    }
    zoneSize_ = static_cast<unsigned char>(p - zone_);
    sec_ = sec;
    valid_ = true;
  }
  return {{clock_, clockSize_}, {zone_, zoneSize_}};
}

// The clock text of the second, then the fraction, then the zone.
char* WriteRFC3339Nano(char* p, const timespec& t, LocalTimeCache& local) {
  const LocalTimeCache::Text text = local.At(t.tv_sec);
  // Whole cache fields are copied (a fixed size copies fastest); only the
  // text's own bytes are kept.
  static_assert(kRFC3339NanoMax >= LocalTimeCache::kClockRoom + 10 + LocalTimeCache::kZoneRoom);
  std::memcpy(p, text.clock.data(), LocalTimeCache::kClockRoom);
  p += text.clock.size();
  // Nine digits after the point, then the trailing zeros taken off again
  // (and the point with them when nothing is left).
  uint64_t frac = static_cast<uint64_t>(t.tv_nsec);
  *p = '.';
  for (int i = 9; i > 0; --i) {
    p[i] = static_cast<char>('0' + frac % 10);
    frac /= 10;
  }
  char* last = p + 9;
  while (last > p && *last == '0') --last;
  if (last > p) p = last + 1;
  std::memcpy(p, text.zone.data(), LocalTimeCache::kZoneRoom);
  return p + text.zone.size();
}

void AppendRFC3339Nano(std::string& out, const timespec& t, LocalTimeCache& local) {
  char buf[kRFC3339NanoMax];
  out.append(buf, WriteRFC3339Nano(buf, t, local));
}

std::string FormatRFC3339Nano(const timespec& t) {
  LocalTimeCache local;
  std::string out;
  AppendRFC3339Nano(out, t, local);
  return out;
}

std::string FormatRFC3339Nano(std::chrono::system_clock::time_point t) {
  SplitTime s = Split(t);
  timespec ts{};
  ts.tv_sec = s.sec;
  ts.tv_nsec = s.nsec;
  return FormatRFC3339Nano(ts);
}

std::string FormatHTTPDate(time_t t) {
  // By arithmetic rather than gmtime_r, which takes the C library's
  // process-wide time-zone lock: every answer carries a Date.
  const int64_t days = (t >= 0 ? t : t - 86399) / 86400;
  const int64_t secs = t - days * 86400;
  const Civil c = CivilFromDays(days);
  const int wday = static_cast<int>(((days + 4) % 7 + 7) % 7);  // 1970-01-01 was a Thursday
  char buf[64];
  snprintf(buf, sizeof buf, "%s, %02u %s %04lld %02d:%02d:%02d GMT", kShortDays[wday].data(), c.day,
           kMonths[c.month - 1].data(), static_cast<long long>(c.year), static_cast<int>(secs / 3600),
           static_cast<int>(secs / 60 % 60), static_cast<int>(secs % 60));
  return buf;
}

std::optional<time_t> ParseHTTPDate(std::string_view s) {
  if (auto t = ParseIMF(s)) return t;
  if (auto t = ParseRFC850(s)) return t;
  return ParseAsctime(s);
}

std::string FormatDuration(std::chrono::nanoseconds d) {
  using namespace std::chrono;
  if (d > minutes(1)) d = duration_cast<seconds>(d);  // toward zero, whole seconds
  int64_t v = d.count();
  if (v == 0) return "0s";
  const bool neg = v < 0;
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string out;
  if (u < 1'000'000'000) {
    // Below a second: one unit with a fraction.
    int prec;
    const char* unit;
    if (u < 1'000) {
      prec = 0;
      unit = "ns";
    } else if (u < 1'000'000) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    uint64_t scale = 1;
    for (int i = 0; i < prec; ++i) scale *= 10;
    out = std::to_string(u / scale);
    AppendFraction(out, u % scale, prec);
    out.append(unit);
  } else {
    uint64_t secs = u / 1'000'000'000;
    std::string frac;
    AppendFraction(frac, u % 1'000'000'000, 9);
    uint64_t mins = secs / 60;
    uint64_t hours = mins / 60;
    if (hours > 0) out.append(std::to_string(hours)).append("h");
    if (mins > 0) out.append(std::to_string(mins % 60)).append("m");
    out.append(std::to_string(secs % 60)).append(frac).append("s");
  }
  return neg ? "-" + out : out;
}

std::string FormatLogTime(std::chrono::system_clock::time_point t) {
  // Each request's log line asks, mostly for the second before: each
  // thread keeps its last answer, since localtime_r takes the C library's
  // process-wide time-zone lock. The zone is set once, at start.
  thread_local time_t lastSec = 0;
  thread_local char last[48] = {};
  const time_t sec = Split(t).sec;
  if (last[0] == '\0' || sec != lastSec) {
    tm lt = LocalTm(sec);
    snprintf(last, sizeof last, "%04d/%02d/%02d - %02d:%02d:%02d", lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday,
             lt.tm_hour, lt.tm_min, lt.tm_sec);
    lastSec = sec;
  }
  return last;
}

}  // namespace pelmor
