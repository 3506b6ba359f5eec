#pragma once
// Write locks, held in memory only: a lock covers its root and, when deep,
// everything below it. An exclusive lock shares its ground with no other
// lock; shared locks share it with each other. Locks lapse at their
// timeout unless refreshed. Paths are clean names below the share ("" is
// the share itself). Safe to call from many threads.

#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace pelmor::dav {

struct Lock {
  std::string token;  // "opaquelocktoken:<uuid>"
  std::string root;
  bool deep = false;
  bool shared = false;
  std::string ownerXml;
  std::chrono::seconds timeout{0};
  std::chrono::steady_clock::time_point expires;
  bool madeEmpty = false;  // the lock created its root as an empty file
};

enum class LockRefusal {
  Conflict,  // another lock holds the ground (423)
  NoSuchLock,  // the token names no lock that covers the path (412 / 409)
};

// "Second-N" (the first usable entry of a Timeout header), capped at kMaxTimeout;
// "Infinite" and anything unreadable give the cap or the default.
inline constexpr std::chrono::seconds kDefaultTimeout{3600};
inline constexpr std::chrono::seconds kMaxTimeout{7 * 24 * 3600};
std::chrono::seconds ParseTimeout(std::string_view header);

class LockTable {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LockTable(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  std::expected<Lock, LockRefusal> Acquire(std::string_view path, bool shared, bool deep, std::string ownerXml,
                                           std::chrono::seconds timeout);
  // Extends the lock named by token, which must cover path.
  std::expected<Lock, LockRefusal> Refresh(std::string_view token, std::string_view path,
                                           std::chrono::seconds timeout);
  // Notes that the lock created its root as an empty file.
  void MarkMadeEmpty(std::string_view token);
  // Removes the lock named by token, which must cover path.
  bool Release(std::string_view token, std::string_view path);

  // The live locks that cover path.
  std::vector<Lock> Covering(std::string_view path) const;
  // The live locks that cover path or lie anywhere below it.
  std::vector<Lock> Touching(std::string_view path) const;
  // Drops every lock rooted at path or below it (the entries are gone).
  void Forget(std::string_view path);

 private:
  void sweepLocked() const;

  std::function<Clock::time_point()> now_;
  mutable std::mutex mu_;
  mutable std::vector<Lock> locks_;
};

// Whether `path` is `root` or lies below it.
bool IsWithin(std::string_view path, std::string_view root);

}  // namespace pelmor::dav
