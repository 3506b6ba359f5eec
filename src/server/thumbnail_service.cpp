#include "server/thumbnail_service.h"

#include <sched.h>

#include <cstdlib>
#include <thread>

#include "common/process_log.h"
#include "thumbs/media_module.h"

namespace pelmor::server {

namespace {
constexpr int64_t kCacheBytes = 512LL * 1024 * 1024;
// About a thousand grid thumbnails at 256.
constexpr int64_t kHotBytes = 16LL * 1024 * 1024;
}

unsigned UsableCores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) return static_cast<unsigned>(CPU_COUNT(&set));
  // More CPUs than a cpu_set_t holds, or no answer: the machine's count.
  unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores;
}

std::unique_ptr<thumbs::Thumbnailer> NewThumbnailer() {
  std::unique_ptr<thumbs::DiskCache> cache;
  std::string dir = thumbs::DefaultCacheDir(std::getenv("XDG_CACHE_HOME"), std::getenv("HOME"));
  if (dir.empty()) {
    LogLine("no cache folder (HOME unset): thumbnails are not kept");
  } else if (auto opened = thumbs::DiskCache::Open(dir, kCacheBytes); !opened) {
    LogLine("thumbnail cache unavailable: " + opened.error().message());
  } else {
    cache = std::move(*opened);
  }

  // The media libraries are loaded by the first thumbnail made, not here:
  // a server never asked for one never maps them.
  auto media = std::make_shared<thumbs::LazyMediaModule>(
      thumbs::MediaModuleBesideExecutable(), [](const Error& e) { LogLine("thumbnails unavailable: " + e.message()); });
  thumbs::GenerateFn generate = [media](int fd, int side) { return media->Thumbnail(fd, side, thumbs::MediaLimits{}); };
  return std::make_unique<thumbs::Thumbnailer>(std::move(cache), std::move(generate), UsableCores(), kHotBytes);
}

}  // namespace pelmor::server
