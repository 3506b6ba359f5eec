#pragma once
// A bounded pool of threads for blocking work: a thread is started when a
// job finds none free (up to the cap; past it jobs wait in line), and ends
// after it found no job for the idle period.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace pelmor::http {

class WorkerPool {
 public:
  WorkerPool(size_t maxThreads, std::chrono::milliseconds idleRetire);
  // Runs the jobs still in line, then waits for every thread to end.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void Submit(std::move_only_function<void()> job);
  size_t Threads() const;
  // Whether a job submitted now would start at once: no job waits in line,
  // and a thread is idle or one more may be started.
  bool HasRoom() const;

 private:
  void Work();

  const size_t max_;
  const std::chrono::milliseconds retire_;
  mutable std::mutex mutex_;
  std::condition_variable work_, ended_;
  std::deque<std::move_only_function<void()>> jobs_;
  size_t threads_ = 0, idle_ = 0;
  bool stopping_ = false;
};

}  // namespace pelmor::http
