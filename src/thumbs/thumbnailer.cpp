#include "thumbs/thumbnailer.h"

namespace pelmor::thumbs {

Thumbnailer::Thumbnailer(std::unique_ptr<DiskCache> cache, GenerateFn generate, unsigned workers)
    : cache_(std::move(cache)), generate_(std::move(generate)), slots_(workers) {}

Result<std::string> Thumbnailer::Get(const ThumbKey& key, int fd) {
  if (cache_)
    if (auto hit = cache_->Get(key)) return std::move(*hit);
  return inFlight_.Run(key.FileName(), [&]() -> Result<std::string> {
    // A run that just finished may have stored it between our miss and now.
    if (cache_)
      if (auto hit = cache_->Get(key)) return std::move(*hit);
    Result<std::string> made = [&] {
      Slots::Held slot(slots_);
      return generate_(fd, key.side);
    }();
    // A failed store still answers this request; the next one tries again.
    if (made && cache_) (void)cache_->Put(key, *made);
    return made;
  });
}

}  // namespace pelmor::thumbs
