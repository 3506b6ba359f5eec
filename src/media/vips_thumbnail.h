#pragma once
// Thumbnails made by libvips. The picture is read through the open file
// descriptor (never by name), shrunk while it loads where the format allows
// (JPEG, WebP, HEIF, PDF), turned upright by its EXIF orientation and
// encoded as WebP. Only loaders for the common photo and document formats
// are trusted with the file; anything else has no thumbnail.

#include <chrono>
#include <cstdint>
#include <string>

#include "common/error.h"
#include "media/media_limits.h"
#include "media/video_frame.h"

namespace pelmor::media {

// Starts libvips for this process (once; later calls do nothing): its own
// operation cache off, one worker per operation since callers run
// generations side by side themselves.
Status InitVips();

// The WebP thumbnail of the open file fd, longer side at most `side`
// (smaller pictures keep their size). Errors: ErrNoThumbnail,
// ErrTooManyPixels, the Timeout kind, or a decoding failure.
Result<std::string> MakeVipsThumbnail(int fd, int side, const MediaLimits& limits);

}  // namespace pelmor::media

namespace pelmor::media {

// A decoded RGB picture as WebP, with the quality of the thumbnails above.
Result<std::string> EncodeWebp(const RgbFrame& frame);

}  // namespace pelmor::media
