#pragma once
// Bytes received on a connection but not yet parsed. Holds no memory while
// empty, so an idle connection costs next to nothing.

#include <algorithm>
#include <cstring>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "net/socket_io.h"

namespace pelmor::http {

class InputBuffer {
 public:
  static constexpr size_t kReadChunk = 64 * 1024;

  std::string_view Data() const { return {buf_.get() + begin_, end_ - begin_}; }
  bool Empty() const { return begin_ == end_; }
  void Consume(size_t n) {
    begin_ += n;
    if (begin_ == end_) begin_ = end_ = 0;
  }
  void Append(const char* data, size_t n) {
    MakeRoom(n);
    std::memcpy(buf_.get() + end_, data, n);
    end_ += n;
  }
  // Gives the memory back once everything was used.
  void Release() {
    if (Empty()) {
      buf_.reset();
      size_ = 0;
    }
  }
  // Receives more bytes, waiting up to limit; 0 when the peer closed. A
  // reader of a large body asks for more room, so one call takes in what
  // the socket holds.
  Result<size_t> Fill(int fd, Millis limit, size_t room = kReadChunk / 4) {
    MakeRoom(room);
    auto n = RecvSome(fd, buf_.get() + end_, size_ - end_, limit);
    if (n) end_ += *n;
    return n;
  }

 private:
  void MakeRoom(size_t want) {
    if (begin_ > 0 && size_ - end_ < want) {
      std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
      end_ -= begin_;
      begin_ = 0;
    }
    if (size_ - end_ < want) {
      // Not zeroed: only received bytes are ever read.
      const size_t grown = std::max({size_ * 2, end_ + want, end_ + kReadChunk});
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      if (end_ > 0) std::memcpy(bigger.get(), buf_.get(), end_);
      buf_ = std::move(bigger);
      size_ = grown;
    }
  }

  std::unique_ptr<char[]> buf_;
  size_t size_ = 0;
  size_t begin_ = 0, end_ = 0;
};

}  // namespace pelmor::http
