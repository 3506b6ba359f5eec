/*
 * Slows down wrong passwords per client address. Begin runs before a password is checked and
 * Finish after it with the result, both under one mutex, and each Begin that returns zero needs
 * its Finish so that inFlight stays right. The table holds at most kMaxEntries addresses.
 */
#include "server/password_backoff.h"

#include <algorithm>

namespace pelmor::server {

namespace {

// Rounds up so a blocked client is never told 0 s: 0.2 s left gives 1 s, 2.1 s left gives 3 s.
std::chrono::seconds CeilSeconds(PasswordBackoff::Clock::duration d) {
  auto s = std::chrono::ceil<std::chrono::seconds>(d);
  return std::max(s, std::chrono::seconds(1));
}

}  // namespace

void PasswordBackoff::forgetStaleLocked(Clock::time_point now) {
  std::erase_if(entries_, [&](const auto& kv) {
    const Entry& e = kv.second;
    return e.inFlight == 0 && now - e.lastFailure >= kForgetAfter && now >= e.waitUntil;
  });
}

PasswordBackoff::Entry& PasswordBackoff::entryLocked(const std::string& address, Clock::time_point now) {
  auto it = entries_.find(address);
  if (it != entries_.end()) return it->second;
  // A full table first drops stale entries, then the entry with the oldest last failure.
  if (entries_.size() >= kMaxEntries) forgetStaleLocked(now);
  if (entries_.size() >= kMaxEntries) {
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.lastFailure < b.second.lastFailure;
    });
    entries_.erase(oldest);
  }
  Entry& e = entries_[address];
  // A new entry counts as fresh, so it is not the next one evicted or forgotten.
  e.lastFailure = now;
  return e;
}

std::chrono::seconds PasswordBackoff::Begin(const std::string& address) {
  std::lock_guard lock(mutex_);
  auto now = now_();
  auto it = entries_.find(address);
  if (it != entries_.end() && it->second.inFlight == 0 && now - it->second.lastFailure >= kForgetAfter &&
      now >= it->second.waitUntil) {
    entries_.erase(it);
  }
  Entry& e = entryLocked(address, now);
  if (now < e.waitUntil) return CeilSeconds(e.waitUntil - now);
  // Past the free attempts, one password at a time.
  if (e.failures + e.inFlight >= kFreeFailures && e.inFlight > 0) return kFirstWait;
  ++e.inFlight;
  return std::chrono::seconds(0);
}

bool PasswordBackoff::Finish(const std::string& address, bool passwordRight) {
  std::lock_guard lock(mutex_);
  auto now = now_();
  auto it = entries_.find(address);
  if (it == entries_.end()) return false;  // made room for another address meanwhile
  Entry& e = it->second;
  if (e.inFlight > 0) --e.inFlight;
  if (passwordRight) {
    // While other checks of this address still run, the entry stays so that their Finish calls
    // still find it.
    if (e.inFlight == 0) {
      entries_.erase(it);
    } else {
      e.failures = 0;
      e.waitUntil = {};
    }
    return false;
  }
  ++e.failures;
  e.lastFailure = now;
  if (e.failures < kFreeFailures) return false;
  // The failure that reaches kFreeFailures waits kFirstWait, and each later failure doubles the
  // wait, up to 32 times kFirstWait and never past kMaxWait.
  int doublings = std::min(e.failures - kFreeFailures, 5);
  auto wait = std::min<std::chrono::seconds>(kFirstWait * (1 << doublings), kMaxWait);
  e.waitUntil = now + wait;
  // Only the failure that starts the slowdown returns true, so the caller logs it once.
  return e.failures == kFreeFailures;
}

size_t PasswordBackoff::Size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

}  // namespace pelmor::server
