#include "server/log_batch.h"

#include <unistd.h>

#include <cerrno>

namespace pelmor::server {

LogBatch::LogBatch(int fd, std::chrono::milliseconds delay) : fd_(fd), delay_(delay) {
  thread_ = std::thread([this] { Run(); });
}

LogBatch::~LogBatch() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    changed_.notify_all();
  }
  thread_.join();
  Flush();
}

void LogBatch::Append(std::string_view text) {
  std::unique_lock lock(mutex_);
  const bool wasEmpty = pending_.empty();
  pending_.append(text);
  if (pending_.size() >= kMaxBuffered) {
    // A writer slower than the requests: the caller waits, memory does not grow.
    WriteOutLocked(lock);
    return;
  }
  if (wasEmpty) changed_.notify_all();
}

void LogBatch::Flush() {
  std::unique_lock lock(mutex_);
  WriteOutLocked(lock);
  // A batch another thread took is out once its write ended.
  changed_.wait(lock, [&] { return !writing_; });
}

void LogBatch::WriteOutLocked(std::unique_lock<std::mutex>& lock) {
  // One writer at a time keeps the batches in order.
  changed_.wait(lock, [&] { return !writing_; });
  if (pending_.empty()) return;
  std::string batch;
  batch.swap(pending_);
  writing_ = true;
  lock.unlock();
  size_t off = 0;
  while (off < batch.size()) {
    ssize_t n = ::write(fd_, batch.data() + off, batch.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // nowhere to write: the lines go, as with a direct write
    off += static_cast<size_t>(n);
  }
  lock.lock();
  writing_ = false;
  // The emptied buffer's room is reused by the next batch.
  if (pending_.empty() && batch.capacity() <= kMaxBuffered) {
    batch.clear();
    pending_.swap(batch);
  }
  changed_.notify_all();
}

void LogBatch::Run() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [&] { return stopping_ || !pending_.empty(); });
    if (stopping_) return;
    // The first line of a batch waits the delay for the others.
    changed_.wait_for(lock, delay_, [&] { return stopping_; });
    if (stopping_) return;
    WriteOutLocked(lock);
  }
}

}  // namespace pelmor::server
