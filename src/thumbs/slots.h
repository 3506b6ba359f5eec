#pragma once
// A counting semaphore whose size is chosen at run time: at most n holders
// at once, the others wait in Acquire.

#include <condition_variable>
#include <mutex>

namespace pelmor::thumbs {

class Slots {
 public:
  explicit Slots(unsigned n) : free_(n == 0 ? 1 : n) {}

  // Holds one slot for its lifetime.
  class Held {
   public:
    explicit Held(Slots& s) : s_(s) { s_.acquire(); }
    ~Held() { s_.release(); }
    Held(const Held&) = delete;
    Held& operator=(const Held&) = delete;

   private:
    Slots& s_;
  };

 private:
  void acquire() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      ++free_;
    }
    cv_.notify_one();
  }

  std::mutex mu_;
  std::condition_variable cv_;
  unsigned free_;
};

}  // namespace pelmor::thumbs
