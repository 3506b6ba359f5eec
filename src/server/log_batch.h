#pragma once
// Lines for a file descriptor (the request log on standard output), gathered
// and written in batches: under load one write carries many lines, instead
// of one system call per request. A line waits at most the flush delay; the
// buffer is bounded (past the bound the caller writes the batch itself), and
// Flush and the destructor write whatever is left, so nothing is lost on an
// orderly stop.
//
// Its one thread is started by the constructor and stopped by the
// destructor (flag under the mutex, condition variable, join).

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

namespace pelmor::server {

class LogBatch {
 public:
  static constexpr size_t kMaxBuffered = 1 << 20;

  LogBatch(int fd, std::chrono::milliseconds delay);
  ~LogBatch();
  LogBatch(const LogBatch&) = delete;
  LogBatch& operator=(const LogBatch&) = delete;

  void Append(std::string_view text);
  // Writes what is gathered now, on the calling thread.
  void Flush();

 private:
  void Run();
  // Writes pending_ with the lock released; writers take turns.
  void WriteOutLocked(std::unique_lock<std::mutex>& lock);

  const int fd_;
  const std::chrono::milliseconds delay_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string pending_;
  bool writing_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace pelmor::server
