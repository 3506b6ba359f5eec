#pragma once
// Finished thumbnails in one folder, bounded in total size: the least
// recently used go first. Sizes and use order are kept in memory; the folder
// is scanned once at start (oldest modification first). A file is written
// under a temporary name and renamed into place, so readers never see half
// of one. Safe to call from many threads.

#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "thumbs/thumb_key.h"

namespace pelmor::thumbs {

class DiskCache {
 public:
  // Creates the folder if needed and reads what it holds; leftover
  // temporary files are removed, and then the oldest files while over budget.
  static Result<std::unique_ptr<DiskCache>> Open(std::string dir, int64_t maxBytes);

  // The cached bytes, marking the entry as just used; nullopt on a miss.
  std::optional<std::string> Get(const ThumbKey& key);
  // Stores the bytes under the key and evicts until within the budget.
  Status Put(const ThumbKey& key, std::string_view bytes);

  int64_t TotalBytes() const;
  const std::string& dir() const { return dir_; }

 private:
  struct Entry {
    int64_t size;
    std::list<std::string>::iterator pos;
  };
  DiskCache(std::string dir, int64_t maxBytes) : dir_(std::move(dir)), maxBytes_(maxBytes) {}

  // Adds or refreshes name as the most recent entry; mu_ held.
  void insertLocked(const std::string& name, int64_t size);
  void eraseLocked(const std::string& name);
  void evictLocked();

  const std::string dir_;
  const int64_t maxBytes_;
  mutable std::mutex mu_;
  std::list<std::string> order_;  // front: most recently used
  std::unordered_map<std::string, Entry> entries_;
  int64_t total_ = 0;
};

// $XDG_CACHE_HOME/pelmor when that is an absolute path, else $HOME/.cache/pelmor;
// "" when neither is usable. Takes the variables' values (null when unset).
std::string DefaultCacheDir(const char* xdgCacheHome, const char* home);

}  // namespace pelmor::thumbs
