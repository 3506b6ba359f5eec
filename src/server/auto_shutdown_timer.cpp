#include "server/auto_shutdown_timer.h"

#include <thread>

namespace pelmor::server {

AutoShutdownTimer::AutoShutdownTimer(std::chrono::nanoseconds delay, std::function<void()> action)
    : state_(std::make_shared<State>()) {
  auto due = std::chrono::steady_clock::now() + delay;
  if (due < std::chrono::steady_clock::now()) due = std::chrono::steady_clock::time_point::max();
  std::thread([state = state_, due, action = std::move(action)] {
    {
      std::unique_lock lock(state->mutex);
      // wait_until with time_point::max() would overflow inside the library.
      while (!state->stopped) {
        auto now = std::chrono::steady_clock::now();
        if (now >= due) break;
        auto step = std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::hours(24));
        state->cv.wait_for(lock, step);
      }
      if (state->stopped) return;
      state->stopped = true;
    }
    action();
  }).detach();
}

void AutoShutdownTimer::Stop() {
  std::lock_guard lock(state_->mutex);
  state_->stopped = true;
  state_->cv.notify_all();
}

}  // namespace pelmor::server
