#include "thumbs/recent_thumbs.h"

namespace pelmor::thumbs {

namespace {

// The zero byte sorts before '/' and every name byte, so the entries of one
// name come together, right before those of the names below it.
std::string SlotKey(std::string_view name, int side) {
  std::string k(name);
  k += '\0';
  k += std::to_string(side);
  return k;
}

}  // namespace

std::shared_ptr<const RecentThumb> RecentThumbs::Fresh(std::string_view name, int side, Clock::time_point now) {
  auto it = entries_.find(SlotKey(name, side));
  if (it == entries_.end()) return nullptr;
  const auto& thumb = it->second.thumb;
  if (now - thumb->checked >= validity_ || now < thumb->checked) return nullptr;
  order_.splice(order_.begin(), order_, it->second.pos);
  return thumb;
}

bool RecentThumbs::Put(RecentThumb thumb) {
  const auto size = static_cast<int64_t>(thumb.bytes ? thumb.bytes->size() : 0);
  std::string key = SlotKey(thumb.name, thumb.side);
  if (auto old = entries_.find(key); old != entries_.end()) erase(old);
  if (size > maxBytes_) return false;
  order_.push_front(key);
  entries_.emplace(std::move(key), Slot{std::make_shared<const RecentThumb>(std::move(thumb)), order_.begin()});
  total_ += size;
  while (total_ > maxBytes_) erase(entries_.find(order_.back()));
  return true;
}

void RecentThumbs::DropUnder(std::string_view name) {
  if (name.empty()) {
    while (!entries_.empty()) erase(entries_.begin());
    return;
  }
  for (std::string prefix : {std::string(name) + '\0', std::string(name) + '/'}) {
    auto it = entries_.lower_bound(prefix);
    while (it != entries_.end() && it->first.starts_with(prefix)) erase(it++);
  }
}

void RecentThumbs::erase(Map::iterator it) {
  auto thumb = std::move(it->second.thumb);
  total_ -= static_cast<int64_t>(thumb->bytes ? thumb->bytes->size() : 0);
  order_.erase(it->second.pos);
  entries_.erase(it);
  if (dropped_) dropped_(thumb->name);
}

}  // namespace pelmor::thumbs
