/*
 * Checks the request log's output: the fixed-width line that FormatRequestLogLine builds, with and
 * without colour, the quoting QuoteWithEscapes gives awkward path bytes, and how LoggedPath hides
 * token values in the query.
 */
#include "server/request_log.h"

#include <gtest/gtest.h>

#include "common/quote.h"

namespace pelmor::server {
namespace {

// Builds the instant from local fields with mktime, so the expected "09:05:07" holds in any time
// zone; tm_isdst = -1 lets mktime decide whether summer time applies.
std::chrono::system_clock::time_point LocalTime(int y, int mo, int d, int h, int mi, int s) {
  tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_sec = s;
  t.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(mktime(&t));
}

TEST(RequestLog, LineLayout) {
  RequestLogLine l;
  l.end = LocalTime(2025, 1, 31, 9, 5, 7);
  l.status = 200;
  l.elapsed = std::chrono::microseconds(1500);
  l.clientIP = "192.168.1.30";
  l.method = "GET";
  l.pathAndQuery = "/api/files?path=a";
  EXPECT_EQ(FormatRequestLogLine(l),
            "[PELMOR] 2025/01/31 - 09:05:07 | 200 |         1.5ms |    192.168.1.30 | GET      \"/api/files?path=a\"\n");
  l.colour = true;
  l.status = 404;
  l.method = "DELETE";
  // 1500 ns prints as 1.5µs where 1500 µs printed 1.5ms: the unit follows the size of the elapsed
  // time, and the column width stays the same.
  l.elapsed = std::chrono::nanoseconds(1500);
  // The error text is appended after the line's own newline, unchanged.
  l.errors = "Error #01: boom\n";
  EXPECT_EQ(FormatRequestLogLine(l),
            "[PELMOR] 2025/01/31 - 09:05:07 |\x1b[90;43m 404 \x1b[0m|         1.5µs |    192.168.1.30 |"
            "\x1b[97;41m DELETE  \x1b[0m \"/api/files?path=a\"\nError #01: boom\n");
}

TEST(RequestLog, QuotedPaths) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"/a b", "\"/a b\""},
      {"/q\"uote\\", "\"/q\\\"uote\\\\\""},
      {"/new\nline\t", "\"/new\\nline\\t\""},
      {"/\x01", "\"/\\x01\""},
      {"/中文", "\"/中文\""},
      {"/\xff", "\"/\\xff\""},
      {"/\xC2\x85", "\"/\\u0085\""},
  };
  for (const auto& c : cases) EXPECT_EQ(QuoteWithEscapes(c.in), c.out);
}

// Only the key token has its value hidden, and tok is kept. A percent-encoded spelling of the key
// is still hidden, while the key keeps the spelling it was sent in. An empty query adds no '?'.
TEST(RequestLog, TokenValuesAreRedacted) {
  struct Case {
    std::string path, query, out;
  } cases[] = {
      {"/files/a.txt", "token=abc123", "/files/a.txt?token=REDACTED"},
      {"/files/a.txt", "x=1&token=abc&tok=keep", "/files/a.txt?x=1&token=REDACTED&tok=keep"},
      {"/files/a.txt", "%74oken=abc", "/files/a.txt?%74oken=REDACTED"},
      {"/api/files", "", "/api/files"},
      {"/api/files", "path=sub", "/api/files?path=sub"},
  };
  for (const auto& c : cases) {
    http::Request r;
    r.path = c.path;
    r.rawQuery = c.query;
    r.hasQuery = !c.query.empty();
    EXPECT_EQ(LoggedPath(r), c.out);
  }
}

}  // namespace
}  // namespace pelmor::server
