#pragma once
// CRC-32s of files already read, so that a resumed or parallel download of
// the same archive need not read again what comes before its range. Keyed by
// what tells a changed file apart without reading it: device, inode, size
// and modification time. Bounded: the oldest entries go first. Thread-safe.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <unordered_map>

namespace pelmor::archive {

struct FileKey {
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t sec = 0, nsec = 0;
  bool operator==(const FileKey&) const = default;
};

struct FileKeyHash {
  size_t operator()(const FileKey& k) const;
};

class CrcCache {
 public:
  explicit CrcCache(size_t capacity = 65536) : capacity_(capacity) {}

  std::optional<uint32_t> Get(const FileKey& key) const;
  void Put(const FileKey& key, uint32_t crc);
  size_t size() const;

 private:
  size_t capacity_;
  mutable std::mutex mutex_;
  std::unordered_map<FileKey, uint32_t, FileKeyHash> map_;
  std::deque<FileKey> order_;  // insertion order, for eviction
};

// CRC-32 (the ZIP polynomial) continued over more bytes; start with 0.
uint32_t UpdateCrc32(uint32_t crc, std::span<const char> data);

}  // namespace pelmor::archive
