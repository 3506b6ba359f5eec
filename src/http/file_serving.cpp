#include "http/file_serving.h"

#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "http/mime_types.h"
#include "http/sniff.h"
#include "http/time_format.h"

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

// Whether an If-Match / If-None-Match list reaches "*" before it ends or
// turns malformed. With no entity tag of our own, no listed tag can match,
// so "*" is the only member that counts.
bool ListReachesStar(std::string_view list) {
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

Precondition EvaluatePreconditions(const Headers& request, const timespec& modified) {
  const bool known = !IsUnknownTime(modified);
  const time_t mod = modified.tv_sec;  // whole seconds, rounded down

  // If-Match, or when it is absent If-Unmodified-Since.
  if (auto im = request.GetOr("If-Match"); !im.empty()) {
    if (!ListReachesStar(im)) return Precondition::Failed;
  } else if (known) {
    if (auto since = HeaderDate(request, "If-Unmodified-Since"); since && mod > *since) return Precondition::Failed;
  }

  // If-None-Match, or when it is absent If-Modified-Since.
  if (auto inm = request.GetOr("If-None-Match"); !inm.empty()) {
    if (ListReachesStar(inm)) return Precondition::NotModified;
  } else if (known) {
    if (auto since = HeaderDate(request, "If-Modified-Since"); since && mod <= *since)
      return Precondition::NotModified;
  }
  return Precondition::Proceed;
}

void ServeOpenFile(const Headers& request, ResponseWriter& w, std::string_view name, int fd,
                   const struct stat& st) {
  Headers& h = w.Header();
  if (!IsUnknownTime(st.st_mtim)) h.Set("Last-Modified", FormatHTTPDate(st.st_mtim.tv_sec));

  switch (EvaluatePreconditions(request, st.st_mtim)) {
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

  if (!h.Has("Content-Type")) {
    auto byExt = MimeTypeByExtension(FileExtension(name));
    if (byExt) {
      h.Set("Content-Type", *byExt);
    } else {
      // Sniffed from the first bytes; a read failure sniffs what was read.
      char head[kSniffLen];
      ssize_t n;
      do n = ::pread(fd, head, sizeof head, 0);
      while (n < 0 && errno == EINTR);
      h.Set("Content-Type", DetectContentType(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0)));
    }
  }
  const int64_t size = st.st_size;
  h.Set("Accept-Ranges", "bytes");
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
