#pragma once
// A request body that arrives in pieces of at most `chunk` bytes, and may
// break instead of ending, for the parsers that read bodies as they come.

#include <algorithm>
#include <cstring>
#include <string>

#include "net/request.h"

namespace pelmor::testing_support {

class ChunkedBody : public http::BodyReader {
 public:
  ChunkedBody(std::string data, size_t chunk, bool breakAtEnd = false)
      : data_(std::move(data)), chunk_(chunk), breakAtEnd_(breakAtEnd) {}
  Result<size_t> Read(std::span<char> buf) override {
    size_t n = std::min({chunk_, buf.size(), data_.size() - pos_});
    if (n == 0 && breakAtEnd_) return Fail("read tcp: connection reset by peer", ErrorKind::Closed);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t chunk_, pos_ = 0;
  bool breakAtEnd_;
};

}  // namespace pelmor::testing_support
