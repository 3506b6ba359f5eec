#pragma once
// The fixed errors of thumbnail making, compared by identity. A time limit
// that passed has the Timeout kind instead.

#include "common/error.h"

namespace pelmor::thumbs {

// No loader we trust reads the file, or it is not a picture at all.
inline constexpr ErrorIdentity ErrNoThumbnail{"no thumbnail for this file"};
// The picture declares more pixels than we decode (a decompression bomb).
inline constexpr ErrorIdentity ErrTooManyPixels{"image has too many pixels"};
// The media module could not be loaded or started: no thumbnail is made
// until the server restarts (the reason was logged once).
inline constexpr ErrorIdentity ErrMediaUnavailable{"thumbnails are unavailable"};

}  // namespace pelmor::thumbs
