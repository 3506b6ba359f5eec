#pragma once
// The most recently served thumbnails in memory, bounded in total bytes
// (least recently used out), so a grid scrolled back and forth is answered
// without touching the disk cache. Safe to call from many threads.

#include <cstdint>
#include <list>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace pelmor::thumbs {

class HotCache {
 public:
  explicit HotCache(int64_t maxBytes) : maxBytes_(maxBytes) {}

  std::optional<std::string> Get(const std::string& key);
  void Put(const std::string& key, std::string bytes);

 private:
  struct Entry {
    std::string bytes;
    std::list<std::string>::iterator pos;
  };
  void eraseLocked(const std::string& key);

  const int64_t maxBytes_;
  std::mutex mu_;
  std::list<std::string> order_;  // front: most recently used
  std::unordered_map<std::string, Entry> entries_;
  int64_t total_ = 0;
};

}  // namespace pelmor::thumbs
