#include "net/worker_pool.h"

#include <string>
#include <system_error>
#include <thread>

#include "common/process_log.h"

namespace pelmor::http {

WorkerPool::WorkerPool(size_t maxThreads, std::chrono::milliseconds idleRetire)
    : max_(std::max<size_t>(1, maxThreads)), retire_(idleRetire) {}

WorkerPool::~WorkerPool() {
  std::unique_lock lock(mutex_);
  stopping_ = true;
  work_.notify_all();
  ended_.wait(lock, [&] { return threads_ == 0; });
}

size_t WorkerPool::Threads() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

bool WorkerPool::HasRoom() const {
  std::lock_guard lock(mutex_);
  return jobs_.empty() && (idle_ > 0 || threads_ < max_);
}

void WorkerPool::Submit(std::move_only_function<void()> job) {
  std::unique_lock lock(mutex_);
  jobs_.push_back(std::move(job));
  if (idle_ >= jobs_.size() || threads_ >= max_) {
    work_.notify_one();
    return;
  }
  try {
    std::thread([this] { Work(); }).detach();
    ++threads_;
    return;
  } catch (const std::system_error& e) {
    LogLine(std::string("http: no worker thread to be had: ") + e.what());
  }
  if (threads_ > 0) return;  // a running thread takes it in turn
  // No thread at all: the caller runs it rather than leave it waiting for ever.
  auto inline_job = std::move(jobs_.back());
  jobs_.pop_back();
  lock.unlock();
  inline_job();
}

void WorkerPool::Work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    ++idle_;
    bool got = work_.wait_for(lock, retire_, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (!got || jobs_.empty()) break;  // idle too long, or stopping with nothing left
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    job();
    job = nullptr;  // what the job holds goes before the lock is taken again
    lock.lock();
  }
  --threads_;
  ended_.notify_all();
}

}  // namespace pelmor::http
