#include "server/auto_shutdown_timer.h"

#include <thread>

namespace pelmor::server {

AutoShutdownTimer::AutoShutdownTimer(std::chrono::nanoseconds delay, std::function<void()> action)
    : state_(std::make_shared<State>()) {
  // Saturated: a sum past the clock's range would overflow (undefined, not a wrap).
  using TimePoint = std::chrono::steady_clock::time_point;
  const auto now = std::chrono::steady_clock::now();
  const TimePoint due = delay > TimePoint::max() - now ? TimePoint::max() : now + delay;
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
