#include "http/file_serving.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <string>

#include "http/byte_range.h"
#include "http/mime_types.h"
#include "net/sniff.h"
#include "common/time_format.h"

namespace pelmor::http {
namespace {

std::string_view TrimBlanks(std::string_view s) {
  auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// The length of the entity tag ("x" or W/"x") at the start of s, or 0 when
// s does not begin with a well-formed one.
size_t EntityTagLength(std::string_view s) {
  size_t start = s.starts_with("W/") ? 2 : 0;
  if (s.size() - start < 2 || s[start] != '"') return 0;
  for (size_t i = start + 1; i < s.size(); ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (!(c == 0x21 || (c >= 0x23 && c <= 0x7E) || c >= 0x80)) return 0;
  }
  return 0;
}

// Whether an If-Match / If-None-Match list holds "*" or etag before it ends
// or turns malformed. A strong comparison never matches a weak tag; with no
// etag of ours only "*" counts.
bool ListMatches(std::string_view list, std::string_view etag, bool strong) {
  while (true) {
    list = TrimBlanks(list);
    if (list.empty()) return false;
    if (list.front() == ',') {
      list.remove_prefix(1);
      continue;
    }
    if (list.front() == '*') return true;
    size_t n = EntityTagLength(list);
    if (n == 0) return false;
    std::string_view tag = list.substr(0, n);
    const bool weak = tag.starts_with("W/");
    if (weak) tag.remove_prefix(2);
    if (!etag.empty() && tag == etag && !(strong && weak)) return true;
    list.remove_prefix(n);
  }
}

bool IsUnknownTime(const timespec& t) { return t.tv_sec == 0 && t.tv_nsec == 0; }

// The date of a header, when present and readable.
std::optional<time_t> HeaderDate(const Headers& h, std::string_view name) {
  auto v = h.GetOr(name);
  if (v.empty()) return std::nullopt;
  return ParseHTTPDate(v);
}

}  // namespace

std::string FileETag(const struct stat& st) {
  char buf[128];
  int n = std::snprintf(buf, sizeof buf, "\"%llx-%llx-%llx-%llx.%lx\"", static_cast<unsigned long long>(st.st_dev),
                        static_cast<unsigned long long>(st.st_ino), static_cast<unsigned long long>(st.st_size),
                        static_cast<unsigned long long>(st.st_mtim.tv_sec),
                        static_cast<unsigned long>(st.st_mtim.tv_nsec));
  return std::string(buf, n > 0 ? static_cast<size_t>(n) : 0);
}

bool IfRangeHolds(const Headers& request, const timespec& modified, std::string_view etag) {
  auto v = TrimBlanks(request.GetOr("If-Range"));
  if (v.empty()) return !request.Has("If-Range");
  if (v.starts_with('"') || v.starts_with("W/")) return !etag.empty() && v == etag;  // weak tags never hold
  auto date = ParseHTTPDate(v);
  return date && !IsUnknownTime(modified) && *date == modified.tv_sec;
}

Precondition EvaluatePreconditions(const Headers& request, const timespec& modified, std::string_view etag) {
  const bool known = !IsUnknownTime(modified);
  const time_t mod = modified.tv_sec;  // whole seconds, rounded down

  // If-Match, or when it is absent If-Unmodified-Since.
  if (auto im = request.GetOr("If-Match"); !im.empty()) {
    if (!ListMatches(im, etag, /*strong=*/true)) return Precondition::Failed;
  } else if (known) {
    if (auto since = HeaderDate(request, "If-Unmodified-Since"); since && mod > *since) return Precondition::Failed;
  }

  // If-None-Match, or when it is absent If-Modified-Since.
  if (auto inm = request.GetOr("If-None-Match"); !inm.empty()) {
    if (ListMatches(inm, etag, /*strong=*/false)) return Precondition::NotModified;
  } else if (known) {
    if (auto since = HeaderDate(request, "If-Modified-Since"); since && mod <= *since)
      return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

namespace {

// One byte range of the file; a failure after the head ends the answer
// where it stands and the connection layer closes the short answer.
void ServeRange(ResponseWriter& w, int fd, int64_t size, std::string_view rangeHeader, std::string_view contentType) {
  auto ranges = parseRange(rangeHeader, size);
  if (!ranges || ranges->empty()) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    WriteError(w, 416, "INVALID_RANGE", "Invalid range");
    return;
  }
  if (ranges->size() > 1) {
    WriteError(w, 416, "MULTIPLE_RANGES", "Multiple ranges not supported");
    return;
  }
  const rangeSpec range = ranges->front();
  const int64_t count = range.end - range.start + 1;
  Headers& h = w.Header();
  h.Set("Content-Type", std::string(contentType));  // the whole file's, never sniffed from the range
  h.Set("Content-Range",
        "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" + std::to_string(size));
  h.Set("Content-Length", std::to_string(count));
  w.WriteHeader(206);
  (void)w.SendFile(fd, range.start, count);
}

}  // namespace

std::string FileContentType(std::string_view name, int fd) {
  if (auto byExt = MimeTypeByExtension(FileExtension(name))) return std::move(*byExt);
  char head[kSniffLen];
  ssize_t n;
  do n = ::pread(fd, head, sizeof head, 0);
  while (n < 0 && errno == EINTR);
  return DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
}

void ServeOpenFile(const Headers& request, ResponseWriter& w, int fd, const struct stat& st,
                   std::string_view contentType) {
  Headers& h = w.Header();
  const std::string etag = FileETag(st);
  h.Set("ETag", etag);
  h.Set("Accept-Ranges", "bytes");
  if (!IsUnknownTime(st.st_mtim)) h.Set("Last-Modified", FormatHTTPDate(st.st_mtim.tv_sec));

  switch (EvaluatePreconditions(request, st.st_mtim, etag)) {
    case Precondition::Failed:
      w.WriteHeader(412);
      return;
    case Precondition::NotModified:
      h.Del("Content-Type");
      h.Del("Content-Length");
      h.Del("Content-Encoding");
      w.WriteHeader(304);
      return;
    case Precondition::Proceed:
      break;
  }

  // A range of a file that changed since the client's copy would splice two
  // files together: then the whole file goes out instead.
  if (auto range = request.GetOr("Range"); !range.empty() && IfRangeHolds(request, st.st_mtim, etag)) {
    ServeRange(w, fd, st.st_size, range, contentType);
    return;
  }
  if (!h.Has("Content-Type")) h.Set("Content-Type", std::string(contentType));
  const int64_t size = st.st_size;
  h.Set("Content-Length", std::to_string(size));
  w.WriteHeader(200);
  // A failure here (the client left, the time limit ran out) ends the answer
  // where it stands; the connection layer closes the short answer.
  (void)w.SendFile(fd, 0, size);
}

void WriteFileError(ResponseWriter& w, ErrorKind kind) {
  int status = 500;
  std::string_view text = "500 Internal Server Error\n";
  if (kind == ErrorKind::NotFound) {
    status = 404;
    text = "404 page not found\n";
  } else if (kind == ErrorKind::Permission) {
    status = 403;
    text = "403 Forbidden\n";
  }
  Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("X-Content-Type-Options", "nosniff");
  WriteText(w, status, text);
}

}  // namespace pelmor::http
