#pragma once
// Serving one whole file the way the common platform file servers do:
// Last-Modified, the conditional request headers, a content type by the
// name's extension or by sniffing, Content-Length, and the body straight
// from the file (sendfile). Also the plain-text answers such servers give
// when the file cannot be opened.

#include <sys/stat.h>
#include <time.h>

#include <string_view>

#include "common/error.h"
#include "http/headers.h"
#include "http/response_writer.h"

namespace pelmor::http {

// What the conditional headers of a request decide for a file whose only
// validator is its modification time (no entity tag is ever sent).
enum class Precondition {
  Proceed,      // answer normally
  NotModified,  // 304
  Failed,       // 412
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match and
// If-Modified-Since in the order of RFC 9110 section 13.2.2, comparing dates
// in whole seconds. Unreadable dates are ignored, and a modification time at
// the Unix epoch counts as unknown.
Precondition EvaluatePreconditions(const Headers& request, const timespec& modified);

// Answers with the whole open regular file fd, whose status is st; name gives
// the extension for the content type. Headers the caller set beforehand
// (such as Content-Disposition) stay on every answer, 304 and 412 included.
void ServeOpenFile(const Headers& request, ResponseWriter& w, std::string_view name, int fd,
                   const struct stat& st);

// The plain-text answer for a file that could not be opened or read:
// "404 page not found", "403 Forbidden" or "500 Internal Server Error", by
// the kind of the cause, with nosniff.
void WriteFileError(ResponseWriter& w, ErrorKind kind);

}  // namespace pelmor::http
