#pragma once
// One picture from a video, about a tenth of the way in, decoded by
// libavformat/libavcodec from the open file descriptor (never by name) and
// scaled straight to the thumbnail's size.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace pelmor::media {

struct RgbFrame {
  int width = 0;
  int height = 0;
  std::string pixels;  // packed RGB, 3 bytes a pixel, rows without padding
  int clockwise = 0;   // how far to turn it upright: 0, 90, 180 or 270 degrees
};

// The frame fitted into side x side (never enlarged), with the stream's
// pixel aspect applied. Errors: ErrNoThumbnail for anything that is not a
// video in a common container, ErrTooManyPixels, the Timeout kind once the
// deadline passed.
Result<RgbFrame> VideoFrame(int fd, int side, int64_t maxPixels, std::chrono::steady_clock::time_point deadline);

}  // namespace pelmor::media
