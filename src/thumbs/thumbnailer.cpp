#include "thumbs/thumbnailer.h"

namespace pelmor::thumbs {

Thumbnailer::Thumbnailer(std::unique_ptr<DiskCache> cache, GenerateFn generate, unsigned workers, int64_t hotBytes)
    : cache_(std::move(cache)), generate_(std::move(generate)), hot_(hotBytes), slots_(workers) {}

Result<std::string> Thumbnailer::Get(const ThumbKey& key, int fd) {
  const std::string name = key.FileName();
  if (auto hit = hot_.Get(name)) return std::move(*hit);
  auto fromDisk = [&]() -> std::optional<std::string> {
    if (!cache_) return std::nullopt;
    auto hit = cache_->Get(key);
    if (hit) hot_.Put(name, *hit);
    return hit;
  };
  if (auto hit = fromDisk()) return std::move(*hit);
  return inFlight_.Run(name, [&]() -> Result<std::string> {
    // A run that just finished may have stored it between our miss and now.
    if (auto hit = fromDisk()) return std::move(*hit);
    Result<std::string> made = [&] {
      Slots::Held slot(slots_);
      return generate_(fd, key.side);
    }();
    if (made) {
      // A failed store still answers this request; the next one tries again.
      if (cache_) (void)cache_->Put(key, *made);
      hot_.Put(name, *made);
    }
    return made;
  });
}

}  // namespace pelmor::thumbs
