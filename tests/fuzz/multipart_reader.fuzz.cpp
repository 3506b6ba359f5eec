// Multipart bodies: the reader never crashes, and what it makes of a body
// does not depend on how the body is cut into reads or how much the caller
// asks for at a time (the way split-boundary faults show up).
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "http/multipart_reader.h"
#include "support/chunked_body.h"

namespace {

using namespace pelmor;

using testing_support::ChunkedBody;

// Whole parts as read, then the error text or "end".
std::vector<std::string> Parse(std::string_view contentType, std::string_view body, size_t chunk, size_t out) {
  http::MultipartLimits limits;
  limits.maxParts = 8;
  limits.maxPartHeaderBytes = 256;
  limits.maxTotalHeaderBytes = 1024;
  limits.maxFieldBytes = 512;
  limits.maxPaddingBytes = 16;
  limits.bufferBytes = 0;  // the smallest buffer allowed, to wrap it often

  std::vector<std::string> got;
  ChunkedBody b(std::string(body), chunk);
  auto r = http::NewMultipartReader(contentType, b, limits);
  if (!r) return {"bad type"};
  std::vector<char> buf(out);
  while (true) {
    auto p = r->NextPart();
    if (!p) {
      got.push_back("error: " + p.error().message());
      return got;
    }
    if (!*p) {
      got.push_back("end");
      return got;
    }
    std::string part = (*p)->formName + "|" + (*p)->fileName + "|" + (*p)->disposition + "|";
    while (true) {
      auto n = r->ReadPartData(buf);
      if (!n) {
        got.push_back("error: " + n.error().message());
        return got;
      }
      if (*n == 0) break;
      if (*n > out) std::abort();
      part.append(buf.data(), *n);
    }
    got.push_back(std::move(part));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  static constexpr std::string_view kTypes[] = {
      "multipart/form-data; boundary=XyZ",
      "multipart/form-data; boundary=B",
      "multipart/form-data; boundary=\"a b\"",
      "multipart/form-data; boundary=--",
  };
  std::string_view type = kTypes[data[0] % 4];
  size_t chunk = (data[0] >> 2) % 17 + 1;
  size_t out = data[1] % 9 + 1;
  std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  auto whole = Parse(type, body, body.size() + 1, 1 << 16);
  auto pieces = Parse(type, body, chunk, out);
  if (whole != pieces) std::abort();
  return 0;
}
