/*
 * Keeps thumbnails in a map ordered by name then side, with a list of map iterators in use order.
 * Entries are shared_ptrs, so a copy a caller holds outlives eviction. Every removal goes through
 * erase, which adjusts the byte total and reports the name to the dropped callback.
 */
#include "thumbs/recent_thumbs.h"

namespace pelmor::thumbs {

std::shared_ptr<const RecentThumb> RecentThumbs::Fresh(std::string_view name, int side, Clock::time_point now) {
  auto it = entries_.find(std::pair<std::string_view, int>(name, side));
  if (it == entries_.end()) return nullptr;
  const auto& thumb = it->second.thumb;
  // A check time later than now also counts as stale.
  if (now - thumb->checked >= validity_ || now < thumb->checked) return nullptr;
  order_.splice(order_.begin(), order_, it->second.pos);
  return thumb;
}

bool RecentThumbs::Put(RecentThumb thumb) {
  const auto size = static_cast<int64_t>(thumb.bytes ? thumb.bytes->size() : 0);
  Key key{thumb.name, thumb.side};
  // The old entry goes before the size test, so an oversize replacement leaves nothing for its
  // key.
  if (auto old = entries_.find(key); old != entries_.end()) erase(old);
  if (size > maxBytes_) return false;
  auto it = entries_.emplace(std::move(key), Slot{std::make_shared<const RecentThumb>(std::move(thumb)), {}}).first;
  order_.push_front(it);
  it->second.pos = order_.begin();
  total_ += size;
  while (total_ > maxBytes_) erase(order_.back());
  return true;
}

void RecentThumbs::DropUnder(std::string_view name) {
  if (name.empty()) {
    while (!entries_.empty()) erase(entries_.begin());
    return;
  }
  // The entries of the name itself, then those below it.
  auto it = entries_.lower_bound(std::pair<std::string_view, int>(name, 0));
  while (it != entries_.end() && it->first.first == name) erase(it++);
  // For "a" the prefix is "a/", and lower_bound skips siblings such as "a.b", which sort before
  // it.
  const std::string below = std::string(name) + '/';
  it = entries_.lower_bound(std::pair<std::string_view, int>(below, 0));
  while (it != entries_.end() && it->first.first.starts_with(below)) erase(it++);
}

void RecentThumbs::erase(Map::iterator it) {
  auto thumb = std::move(it->second.thumb);
  total_ -= static_cast<int64_t>(thumb->bytes ? thumb->bytes->size() : 0);
  order_.erase(it->second.pos);
  entries_.erase(it);
  if (dropped_) dropped_(thumb->name);
}

}  // namespace pelmor::thumbs
