/*
 * Keeps thumbnail bytes in memory under one mutex, with a list in use order and a map whose
 * entries point into it. Get returns a copy of the bytes.
 */
#include "thumbs/hot_cache.h"

namespace pelmor::thumbs {

std::optional<std::string> HotCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  order_.splice(order_.begin(), order_, it->second.pos);
  return it->second.bytes;
}

void HotCache::Put(const std::string& key, std::string bytes) {
  const auto size = static_cast<int64_t>(bytes.size());
  // An entry larger than the whole budget is never kept, so the loop below stops with the new
  // entry still present.
  if (size > maxBytes_) return;
  std::lock_guard lock(mu_);
  eraseLocked(key);
  order_.push_front(key);
  entries_.emplace(key, Entry{std::move(bytes), order_.begin()});
  total_ += size;
  while (total_ > maxBytes_) eraseLocked(order_.back());
}

void HotCache::eraseLocked(const std::string& key) {
  auto it = entries_.find(key);
  if (it == entries_.end()) return;
  total_ -= static_cast<int64_t>(it->second.bytes.size());
  order_.erase(it->second.pos);
  entries_.erase(it);
}

}  // namespace pelmor::thumbs
