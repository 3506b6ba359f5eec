#pragma once
// The thumbnail of any file we can picture: pictures and PDFs through
// libvips, and when libvips has no trusted loader for it, videos through
// libavformat.

#include <string>

#include "common/error.h"
#include "media/vips_thumbnail.h"

namespace pelmor::media {

// The WebP thumbnail of the open file fd; errors as MakeVipsThumbnail's.
Result<std::string> MakeThumbnail(int fd, int side, const MediaLimits& limits);

}  // namespace pelmor::media
