#include "archive/crc_cache.h"

#include <libdeflate.h>

namespace pelmor::archive {

size_t FileKeyHash::operator()(const FileKey& k) const {
  uint64_t h = 1469598103934665603ull;
  for (uint64_t v : {k.dev, k.ino, k.size, static_cast<uint64_t>(k.sec), static_cast<uint64_t>(k.nsec)}) {
    h ^= v;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

std::optional<uint32_t> CrcCache::Get(const FileKey& key) const {
  std::lock_guard lock(mutex_);
  auto it = map_.find(key);
  if (it == map_.end()) return std::nullopt;
  return it->second;
}

void CrcCache::Put(const FileKey& key, uint32_t crc) {
  std::lock_guard lock(mutex_);
  auto [it, added] = map_.insert_or_assign(key, crc);
  if (!added) return;
  order_.push_back(key);
  while (map_.size() > capacity_) {
    map_.erase(order_.front());
    order_.pop_front();
  }
}

size_t CrcCache::size() const {
  std::lock_guard lock(mutex_);
  return map_.size();
}

uint32_t UpdateCrc32(uint32_t crc, std::span<const char> data) {
  // libdeflate's CRC-32 uses carry-less multiplication where the CPU has it:
  // several times faster than table-driven code, so checksumming keeps up
  // with the socket.
  return libdeflate_crc32(crc, data.data(), data.size());
}

}  // namespace pelmor::archive
