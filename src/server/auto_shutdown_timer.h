#pragma once
// A one-shot timer on its own thread. Stop cancels it; Stop may be called
// from inside the action (the action stops its own timer), so the thread is
// never joined, and the action runs only if the timer was not stopped first.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace pelmor::server {

class AutoShutdownTimer {
 public:
  AutoShutdownTimer(std::chrono::nanoseconds delay, std::function<void()> action);
  ~AutoShutdownTimer() { Stop(); }
  void Stop();

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable cv;
    bool stopped = false;
  };
  std::shared_ptr<State> state_;
};

}  // namespace pelmor::server
