#pragma once
// What making one thumbnail may cost. The server sets it and the media
// module obeys it; both sides read this one definition (it crosses the
// module's C boundary as pelmor_media_limits).

#include <chrono>
#include <cstdint>

namespace pelmor::media {

struct MediaLimits {
  // Pictures and videos declaring more pixels than this are refused before decoding.
  int64_t maxPixels = 100'000'000;
  // Making one thumbnail stops (Timeout kind) once this has passed.
  std::chrono::milliseconds timeLimit{10'000};
};

}  // namespace pelmor::media
