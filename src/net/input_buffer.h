#pragma once
// Bytes received on a connection but not yet parsed. Holds no memory while
// empty, so an idle connection costs next to nothing.

#include <algorithm>
#include <cstring>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "net/socket_io.h"

namespace pelmor::http {

class InputBuffer {
 public:
  static constexpr size_t kReadChunk = 64 * 1024;

  std::string_view Data() const { return {buf_.data() + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void Append(const char* data, size_t n) {
    MakeRoom(n);
    std::memcpy(buf_.data() + end_, data, n);
    end_ += n;
  }
  // Gives the memory back once everything was used.
  void Release() {
    if (Empty()) std::vector<char>().swap(buf_);
  }
  // Receives more bytes, waiting up to limit; 0 when the peer closed.
  Result<size_t> Fill(int fd, Millis limit) {
    MakeRoom(kReadChunk / 4);
    auto n = RecvSome(fd, buf_.data() + end_, buf_.size() - end_, limit);
    if (n) end_ += *n;
    return n;
  }

 private:
  void MakeRoom(size_t want) {
    if (begin_ > 0 && buf_.size() - end_ < want) {
      std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (buf_.size() - end_ < want) buf_.resize(std::max({buf_.size() * 2, end_ + want, end_ + kReadChunk}));
  }

  std::vector<char> buf_;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace pelmor::http
