#pragma once
// A value many threads read and a few replace: a reader gets an immutable
// snapshot. Each thread keeps the last snapshot it was given and checks, by
// reading one word that nobody writes between replacements, whether it is
// still the current one; only after a replacement is the shared record
// touched again. The event loops read such values several times per
// request, and counting references on one shared record would have every
// core take the same memory in turns.

#include <atomic>
#include <memory>

namespace pelmor {

template <class T>
class SharedSnapshot {
 public:
  explicit SharedSnapshot(std::shared_ptr<const T> value) : raw_(value.get()), current_(std::move(value)) {}

  // The current snapshot. The reference is valid until this thread's next
  // Get of any SharedSnapshot<T>; keep a copy to hold it longer.
  const std::shared_ptr<const T>& Get() const {
    thread_local std::shared_ptr<const T> seen;
    // The kept snapshot keeps its record alive, so no other record can
    // have its address: equal addresses mean the very same record.
    if (seen.get() != raw_.load(std::memory_order_acquire)) seen = current_.load();
    return seen;
  }

  void Set(std::shared_ptr<const T> value) {
    const T* raw = value.get();
    current_.store(std::move(value));
    raw_.store(raw, std::memory_order_release);
  }

 private:
  std::atomic<const T*> raw_;
  std::atomic<std::shared_ptr<const T>> current_;
};

}  // namespace pelmor
