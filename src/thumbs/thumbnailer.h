#pragma once
// Thumbnails on demand: from memory or the disk cache when there, else made once per
// key however many ask at the same time, with at most `workers` being made
// at once, and stored for next time.

#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "thumbs/disk_cache.h"
#include "thumbs/hot_cache.h"
#include "thumbs/in_flight.h"
#include "thumbs/slots.h"
#include "thumbs/thumb_key.h"

namespace pelmor::thumbs {

// Makes the encoded thumbnail of the open file fd, longer side at most `side`.
using GenerateFn = std::function<Result<std::string>(int fd, int side)>;

class Thumbnailer {
 public:
  // cache may be null (no cache folder usable): only the memory cache then
  // keeps thumbnails. hotBytes bounds that memory cache (0: none).
  Thumbnailer(std::unique_ptr<DiskCache> cache, GenerateFn generate, unsigned workers, int64_t hotBytes = 0);

  // The thumbnail for key, made from fd (the open file key describes) when needed.
  Result<std::string> Get(const ThumbKey& key, int fd);

  DiskCache* cache() const { return cache_.get(); }

 private:
  std::unique_ptr<DiskCache> cache_;
  GenerateFn generate_;
  HotCache hot_;
  InFlight inFlight_;
  Slots slots_;
};

}  // namespace pelmor::thumbs
