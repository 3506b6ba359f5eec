/*
 * Runs work for a key once at a time. The first caller registers a shared Call and runs work
 * without the lock; later callers wait on the Call for its result, and the key is removed once the
 * result is stored.
 */
#include "thumbs/in_flight.h"

namespace pelmor::thumbs {

Result<std::string> InFlight::Run(const std::string& key, const Work& work) {
  std::unique_lock lock(mu_);
  if (auto it = calls_.find(key); it != calls_.end()) {
    std::shared_ptr<Call> call = it->second;
    call->done.wait(lock, [&] { return call->result.has_value(); });
    return *call->result;
  }
  auto call = std::make_shared<Call>();
  calls_.emplace(key, call);
  lock.unlock();

  // What waiters receive when work throws.
  Result<std::string> result = Fail("thumbnail work failed");
  try {
    result = work();
  } catch (...) {
    // Waiters must never hang on a failed leader; the error goes to all.
    lock.lock();
    call->result = result;
    // With the key already gone, a later caller starts a fresh run.
    calls_.erase(key);
    call->done.notify_all();
    throw;
  }
  lock.lock();
  call->result = result;
  calls_.erase(key);
  call->done.notify_all();
  return result;
}

}  // namespace pelmor::thumbs
