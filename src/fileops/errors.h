#pragma once
// The fixed errors of the file manager. Callers compare them by identity
// (err.Is(ErrFileExists)), which survives wrapping; the texts are for people.

#include "common/error.h"

namespace pelmor::fileops {

inline constexpr ErrorIdentity ErrFileExists{"file already exists"};
inline constexpr ErrorIdentity ErrSymlinkNotAllowed{"symlink not allowed"};
inline constexpr ErrorIdentity ErrNotRegularFile{"not a regular file"};

}  // namespace pelmor::fileops
