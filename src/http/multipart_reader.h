#pragma once
// A streaming reader of multipart/form-data bodies (RFC 7578, RFC 2046).
// Memory stays bounded whatever the body holds: one fixed buffer plus the
// header block of the current part. Part contents are handed out as they
// arrive and are never stored here.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/headers.h"
#include "net/request.h"

namespace pelmor::http {

struct MultipartLimits {
  size_t maxBoundaryBytes = 256;
  size_t maxPartHeaderBytes = 10 * 1024;  // one part's header block
  size_t maxTotalHeaderBytes = 1 << 20;   // all header blocks together
  size_t maxParts = 1000;
  int64_t maxFieldBytes = 10 << 20;  // contents of all parts that are not files, together
  size_t maxPaddingBytes = 1024;     // blanks after a boundary on its line
  size_t bufferBytes = 64 * 1024;
};

struct Part {
  Headers header;
  std::string disposition;  // lower-case type of Content-Disposition; "" when absent or malformed
  std::string formName;     // the "name" parameter of a form-data disposition, else ""
  // The "filename" parameter (an RFC 2231 "filename*" wins), with the
  // escapes of the form encoding undone (DecodeFormFileName) but not yet
  // reduced to its last component; "" for a plain field.
  std::string fileName;

  bool IsFile() const { return !fileName.empty(); }
};

class MultipartReader {
 public:
  // The next part, after skipping what is left of the current one; nullopt
  // after the closing boundary (the rest of the body is read and dropped).
  // A malformed or truncated body, a broken connection or an exceeded limit
  // is an error, and every later call gives the same error.
  Result<std::optional<Part>> NextPart();

  // Up to buf.size() bytes of the current part's contents; 0 at its end
  // (and before the first part or after the last).
  Result<size_t> ReadPartData(std::span<char> buf);
  // The same without a copy: up to max bytes of the current part's contents
  // as a view into the reader's buffer, valid until the next call; empty at
  // the part's end.
  Result<std::string_view> ReadPartChunk(size_t max);

 private:
  friend Result<MultipartReader> NewMultipartReader(std::string_view, BodyReader&, MultipartLimits);
  enum class State { Preamble, InData, AfterDelimiter, Done };
  enum class Line { NewPart, Final, NotBoundary };
  enum class Decision { Delimiter, Data, NeedMore };

  MultipartReader(std::string boundary, BodyReader& body, MultipartLimits limits);

  Result<std::optional<Part>> nextPart();
  Result<std::string_view> readPartChunk(size_t max);
  Result<Line> skipPreamble();
  Result<Line> readBoundaryRest(bool inPreamble);
  Status readHeaders(Headers& h);
  Status drainEpilogue();

  Status fill();
  Result<bool> ensure(size_t n);
  std::string_view available() const { return {buf_.data() + pos_, end_ - pos_}; }
  Decision decide(std::string_view avail, size_t at, size_t prefixLen) const;
  size_t heldBack(std::string_view avail) const;

  BodyReader* body_;
  MultipartLimits limits_;
  std::string dashBoundary_;  // "--" boundary
  std::string delim_;         // line break, then dashBoundary_
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
  State state_ = State::Preamble;
  bool currentIsFile_ = false;
  int64_t partBytes_ = 0;
  size_t knownData_ = 0;  // bytes from pos_ on already known to be contents
  int64_t fieldBytes_ = 0;
  size_t parts_ = 0;
  size_t headerBytes_ = 0;
  std::optional<Error> failed_;
};

// A reader for a body of the given Content-Type value, which must be
// multipart/form-data with a non-empty boundary.
Result<MultipartReader> NewMultipartReader(std::string_view contentType, BodyReader& body,
                                           MultipartLimits limits = {});

// A plain "filename" parameter as browsers write it: the form encoding
// turns '"', LF and CR into exactly "%22", "%0A" and "%0D" and leaves every
// other byte, '%' included, as it is. Those three are turned back; any other
// '%' stays.
std::string DecodeFormFileName(std::string_view name);

// The last component of an uploaded file's name: trailing slashes dropped,
// everything up to the last remaining "/" cut; a name of slashes only gives
// "/" and an empty name stays empty. Backslashes are not separators.
std::string ReduceUploadName(std::string_view filename);

}  // namespace pelmor::http
