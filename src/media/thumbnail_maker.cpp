#include "media/thumbnail_maker.h"

#include "media/errors.h"
#include "media/video_frame.h"

namespace pelmor::media {

Result<std::string> MakeThumbnail(int fd, int side, const MediaLimits& limits) {
  const auto deadline = std::chrono::steady_clock::now() + limits.timeLimit;
  auto picture = MakeVipsThumbnail(fd, side, limits);
  if (picture || !picture.error().Is(ErrNoThumbnail)) return picture;
  // The video reader keeps its own position, whatever libvips left.
  auto frame = VideoFrame(fd, side, limits.maxPixels, deadline);
  if (!frame) return Fail(frame.error());
  return EncodeWebp(*frame);
}

}  // namespace pelmor::media
