/*
 * An in-memory http::ResponseWriter for handler tests: it keeps headers, the first status set and
 * written body text, and counts bytes passed to SendFile. A status of 0 means nothing started, and
 * the first write or file send implies 200.
 */
#pragma once
// A response writer that keeps everything in memory, for handler tests.

#include <string>

#include "http/answers.h"

namespace pelmor::server::testing {

class FakeResponseWriter : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return headers; }
  void WriteHeader(int s) override {
    // Only the first status counts; calls after a write or an earlier status are ignored.
    if (status == 0) status = s;
  }
  Status Write(std::string_view data) override {
    if (status == 0) status = 200;
    body.append(data);
    return {};
  }
  // No file is read; only count is added to the byte total.
  Status SendFile(int, int64_t, int64_t count) override {
    if (status == 0) status = 200;
    sentFileBytes += count;
    return {};
  }
  bool Started() const override { return status != 0; }
  int StatusCode() const override { return status == 0 ? 200 : status; }
  int64_t BodyBytes() const override { return static_cast<int64_t>(body.size()) + sentFileBytes; }

  http::Headers headers;
  int status = 0;
  std::string body;
  int64_t sentFileBytes = 0;
};

}  // namespace pelmor::server::testing
