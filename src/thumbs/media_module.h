#pragma once
// The media module (pelmor-media.so) seen from the server: loaded with
// dlopen on the first thumbnail, from the executable's own folder, so that
// libvips, libav* and the libraries they pull in are mapped only once a
// thumbnail is made. Its C boundary is media/media_abi.h.

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/error.h"
#include "media/media_abi.h"
#include "media/media_limits.h"

namespace pelmor::thumbs {

using media::MediaLimits;

// One loaded module. It is never unloaded: the libraries it started keep
// threads and state that outlive any call.
class MediaModule {
 public:
  // Loads the module at path and starts its libraries. Errors say which
  // step failed (no file, not a module, a missing entry point, another
  // version of the boundary, the libraries would not start).
  static Result<MediaModule> Load(const std::string& path);

  // The WebP thumbnail of the open file fd, longer side at most side.
  // Errors: ErrNoThumbnail, ErrTooManyPixels, the Timeout kind, or another
  // failure with the module's text.
  Result<std::string> Thumbnail(int fd, int side, const MediaLimits& limits) const;

 private:
  decltype(&pelmor_media_thumbnail) thumbnail_ = nullptr;
  decltype(&pelmor_media_free) free_ = nullptr;
};

// <the running executable's folder>/pelmor-media.so ("" when /proc/self/exe
// cannot be read).
std::string MediaModuleBesideExecutable();

// The module at a fixed path, loaded by the first call that needs it, once,
// however many threads ask at the same time. When it cannot be loaded,
// onUnavailable hears why (once) and every call fails with
// ErrMediaUnavailable; nothing is tried again until the process restarts.
class LazyMediaModule {
 public:
  LazyMediaModule(std::string path, std::function<void(const Error&)> onUnavailable)
      : path_(std::move(path)), onUnavailable_(std::move(onUnavailable)) {}

  Result<std::string> Thumbnail(int fd, int side, const MediaLimits& limits);

 private:
  const std::string path_;
  const std::function<void(const Error&)> onUnavailable_;
  std::once_flag once_;
  std::optional<MediaModule> module_;
};

}  // namespace pelmor::thumbs
