/*
 * Percent-decoding for paths and queries, query-parameter lookup, and the default way a body
 * reader moves body bytes into a file. `QueryUnescape` and `PathUnescape` differ only in whether
 * "+" becomes a blank. `Request::QueryValue` splits the raw query itself and decodes each key
 * before comparing it.
 */
#include "net/request.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

namespace pelmor::http {
namespace {

// Returns -1 for a byte that is not a hex digit, which makes Unescape reject the escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Example: with plusIsSpace, "a%2Fb+c" becomes "a/b c". "%zz" or a trailing "%4" gives nullopt. A
// decoded "%00" is kept as a NUL byte.
std::optional<std::string> Unescape(std::string_view s, bool plusIsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Both hex digits must follow: for "%4" (size 2) at i=0, 2 >= 2 rejects it.
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = HexValue(s[i + 1]), lo = HexValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Result<size_t> BodyReader::ReadInto(int fd, int64_t offset, size_t max) {
  // The buffer is capped at 256 KiB, so a call with max 1 MiB still moves at most 256 KiB.
  std::vector<char> buf(std::min<size_t>(max, 256 * 1024));
  return CopyInto(fd, offset, max, buf);
}

Result<size_t> BodyReader::CopyInto(int fd, int64_t offset, size_t max, std::span<char> buf) {
  auto n = Read(buf.first(std::min(max, buf.size())));
  // An error or the end of the body passes straight through, and nothing is written.
  if (!n || *n == 0) return n;
  // pwrite may write fewer bytes than asked, so the loop resumes at offset+done until all n bytes
  // are in the file. EINTR is retried.
  for (size_t done = 0; done < *n;) {
    ssize_t w = ::pwrite(fd, buf.data() + done, *n - done, offset + static_cast<int64_t>(done));
    if (w < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", "", errno).Wrap("write file"));
    }
    done += static_cast<size_t>(w);
  }
  return *n;
}

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

std::optional<std::string> Request::QueryValue(std::string_view key) const {
  std::string_view q = rawQuery;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    // The loop has already advanced q, so skipping an empty pair (as in "a=1&&b=2") moves on.
    if (pair.empty()) continue;
    // A pair with a semicolon is skipped whole, as the common platforms do.
    if (pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::string_view k = pair.substr(0, eq);
    std::string_view v = eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1);
    // Keys compare after decoding, so "a%62=1" matches key "ab". A key without "=" yields an empty
    // value. A pair that fails to decode is skipped rather than reported.
    auto dk = QueryUnescape(k);
    if (!dk || *dk != key) continue;
    auto dv = QueryUnescape(v);
    if (!dv) continue;
    return dv;
  }
  return std::nullopt;
}

}  // namespace pelmor::http
