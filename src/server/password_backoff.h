#pragma once
// Slows down password guessing, per client address. The first kFreeFailures
// wrong passwords cost nothing; after that each attempt waits for the one
// before it to be judged, and every further failure doubles the wait, up to
// kMaxWait. A right password, or kForgetAfter without a failure, clears the
// address. Attempts in flight count against the free ones, so parallel
// requests cannot try more passwords than sequential ones could.
//
// The table holds at most kMaxEntries addresses; the least recently failing
// one makes room for a new one.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <unordered_map>

namespace pelmor::server {

class PasswordBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  using Now = std::function<Clock::time_point()>;

  static constexpr int kFreeFailures = 5;
  static constexpr std::chrono::seconds kFirstWait{1};
  static constexpr std::chrono::seconds kMaxWait{30};
  static constexpr std::chrono::minutes kForgetAfter{15};
  static constexpr size_t kMaxEntries = 1024;

  explicit PasswordBackoff(Now now = Clock::now) : now_(std::move(now)) {}

  // Asks to try one password from address: zero when it may go ahead (the
  // caller then reports the outcome with Finish), otherwise how long to wait.
  std::chrono::seconds Begin(const std::string& address);
  // The outcome of an attempt Begin let through. Returns true when this
  // failure starts the slow-down of a burst (to be logged once).
  bool Finish(const std::string& address, bool passwordRight);

  size_t Size() const;

 private:
  struct Entry {
    int failures = 0;
    int inFlight = 0;
    Clock::time_point lastFailure{};
    Clock::time_point waitUntil{};
  };
  void forgetStaleLocked(Clock::time_point now);
  Entry& entryLocked(const std::string& address, Clock::time_point now);

  Now now_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
};

}  // namespace pelmor::server
