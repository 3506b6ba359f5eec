// The module's C entry points: C++ results in, codes and malloc'd bytes out.
// Nothing may throw across the boundary, so each entry point catches all.

#include "media/media_abi.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "media/errors.h"
#include "media/thumbnail_maker.h"

namespace {

using pelmor::Error;
using pelmor::ErrorKind;

// A malloc'd copy of bytes (NUL after them, so a text is ready to print);
// null when there is no memory for it.
char* Copy(std::string_view bytes) {
  auto* p = static_cast<char*>(std::malloc(bytes.size() + 1));
  if (!p) return nullptr;
  std::memcpy(p, bytes.data(), bytes.size());
  p[bytes.size()] = '\0';
  return p;
}

int CodeOf(const Error& e) {
  if (e.Is(pelmor::media::ErrNoThumbnail)) return PELMOR_MEDIA_NO_THUMBNAIL;
  if (e.Is(pelmor::media::ErrTooManyPixels)) return PELMOR_MEDIA_TOO_MANY_PIXELS;
  if (e.kind() == ErrorKind::Timeout) return PELMOR_MEDIA_TIMEOUT;
  return PELMOR_MEDIA_FAILED;
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int pelmor_media_abi(void) { return PELMOR_MEDIA_ABI; }

__attribute__((visibility("default"))) int pelmor_media_init(char** error) {
  *error = nullptr;
  try {
    auto started = pelmor::media::InitVips();
    if (started) return 0;
    *error = Copy(started.error().message());
  } catch (...) {
    *error = Copy("start libvips: unexpected exception");
  }
  return 1;
}

__attribute__((visibility("default"))) int pelmor_media_thumbnail(int fd, int side, const pelmor_media_limits* limits,
                                                                  char** out, size_t* out_len) {
  *out = nullptr;
  *out_len = 0;
  try {
    pelmor::media::MediaLimits l;
    l.maxPixels = limits->max_pixels;
    l.timeLimit = std::chrono::milliseconds(limits->time_limit_ms);
    auto made = pelmor::media::MakeThumbnail(fd, side, l);
    if (made) {
      *out = Copy(*made);
      if (!*out) return PELMOR_MEDIA_FAILED;
      *out_len = made->size();
      return PELMOR_MEDIA_OK;
    }
    *out = Copy(made.error().message());
    return CodeOf(made.error());
  } catch (const std::exception& e) {
    *out = Copy(std::string("make thumbnail: ") + e.what());
  } catch (...) {
    *out = Copy("make thumbnail: unexpected exception");
  }
  return PELMOR_MEDIA_FAILED;
}

__attribute__((visibility("default"))) void pelmor_media_free(void* p) { std::free(p); }

}  // extern "C"
