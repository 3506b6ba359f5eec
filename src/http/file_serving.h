#pragma once
// Serving one file the way the common platform file servers do: ETag,
// Last-Modified, the conditional request headers, one byte range or the
// whole file, Content-Length, and the body straight from the file (sendfile). Also the plain-text answers such servers give
// when the file cannot be opened.

#include <sys/stat.h>
#include <time.h>

#include <string>
#include <string_view>

#include "common/error.h"
#include "net/headers.h"
#include "http/answers.h"

namespace pelmor::http {

// What the conditional headers of a request decide for a file.
enum class Precondition {
  Proceed,      // answer normally
  NotModified,  // 304
  Failed,       // 412
};

// The strong entity tag of a file as its status describes it: device,
// inode, size and modification time, so a file replaced or changed in place
// gets another tag. Quoted: "\"<hex>\"".
std::string FileETag(const struct stat& st);

// Evaluates If-Match, If-Unmodified-Since, If-None-Match and
// If-Modified-Since in the order of RFC 9110 section 13.2.2, comparing dates
// in whole seconds. If-Match compares tags strongly, If-None-Match weakly;
// with no etag of ours only "*" matches. Unreadable dates are ignored, and a
// modification time at the Unix epoch counts as unknown.
Precondition EvaluatePreconditions(const Headers& request, const timespec& modified, std::string_view etag = {});

// Whether a Range header may be honoured: true without If-Range; with it,
// only when it names our strong etag or exactly our Last-Modified time.
bool IfRangeHolds(const Headers& request, const timespec& modified, std::string_view etag);

// The type a file is served as: by its name's extension, else sniffed from
// its first bytes (read from the open file fd; a failed read sniffs what
// was read).
std::string FileContentType(std::string_view name, int fd);

// Answers with the open regular file fd, whose status is st: ETag,
// Last-Modified, the preconditions, then the byte range the request asks for
// (when If-Range allows) or the whole file, labelled contentType. Headers
// the caller set beforehand (such as Content-Disposition) stay on every
// answer, 206, 304 and 412 included.
void ServeOpenFile(const Headers& request, ResponseWriter& w, int fd, const struct stat& st,
                   std::string_view contentType);

// The plain-text answer for a file that could not be opened or read:
// "404 page not found", "403 Forbidden" or "500 Internal Server Error", by
// the kind of the cause, with nosniff.
void WriteFileError(ResponseWriter& w, ErrorKind kind);

}  // namespace pelmor::http
