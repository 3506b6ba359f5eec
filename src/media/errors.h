#pragma once
// The fixed errors of thumbnail making inside the media module, compared by
// identity. A time limit that passed has the Timeout kind instead. They stay
// inside the module: media_abi.cpp turns them into codes, and the loader
// into thumbs/errors.h's.

#include "common/error.h"

namespace pelmor::media {

// No loader we trust reads the file, or it is not a picture at all.
inline constexpr ErrorIdentity ErrNoThumbnail{"no thumbnail for this file"};
// The picture declares more pixels than we decode (a decompression bomb).
inline constexpr ErrorIdentity ErrTooManyPixels{"image has too many pixels"};

}  // namespace pelmor::media
