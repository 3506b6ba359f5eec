#pragma once
// Thumbnails by the name they were asked for and their side, with the time
// the file behind the name was last checked (opened, its identity read), so
// that a repeated request can be answered without touching the disk while
// that check is recent. Bounded in total bytes, least recently used out.
// Not safe for concurrent use: its owner locks.

#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "thumbs/thumb_key.h"

namespace pelmor::thumbs {

struct RecentThumb {
  std::string name;  // clean, relative to the shared folder
  int side = 0;
  ThumbKey key;
  std::string etag;
  std::shared_ptr<const std::string> bytes;
  std::chrono::steady_clock::time_point checked;
};

class RecentThumbs {
 public:
  using Clock = std::chrono::steady_clock;
  // dropped is told the name of every entry that leaves (evicted, replaced
  // or dropped).
  RecentThumbs(int64_t maxBytes, Clock::duration validity, std::function<void(const std::string&)> dropped = {})
      : maxBytes_(maxBytes), validity_(validity), dropped_(std::move(dropped)) {}

  // The entry for name and side when its check is younger than the
  // validity at now; marks it as just used.
  std::shared_ptr<const RecentThumb> Fresh(std::string_view name, int side, Clock::time_point now);
  // Keeps (or replaces) the entry; false when it is larger than the whole
  // budget and was not kept.
  bool Put(RecentThumb thumb);
  // Drops the entries of name and of every name below it ("" drops all).
  void DropUnder(std::string_view name);

  int64_t TotalBytes() const { return total_; }
  size_t Count() const { return entries_.size(); }

 private:
  // Entries are ordered by name, then side: those of one name come
  // together, right before those of the names below it ("a/..." sorts
  // after "a" and every "a" followed by a byte below '/').
  using Key = std::pair<std::string, int>;
  struct Before {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      const int c = std::string_view(a.first).compare(std::string_view(b.first));
      return c < 0 || (c == 0 && a.second < b.second);
    }
  };
  struct Slot;
  using Map = std::map<Key, Slot, Before>;
  struct Slot {
    std::shared_ptr<const RecentThumb> thumb;
    std::list<Map::iterator>::iterator pos;
  };
  void erase(Map::iterator it);

  const int64_t maxBytes_;
  const Clock::duration validity_;
  std::function<void(const std::string&)> dropped_;
  Map entries_;
  std::list<Map::iterator> order_;  // front: most recently used
  int64_t total_ = 0;
};

}  // namespace pelmor::thumbs
