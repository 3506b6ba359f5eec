#pragma once
// Opening inside the shared folder so that nothing outside it can be
// reached, whatever was swapped in after the name checks: every open goes
// through a descriptor of the shared folder with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS. A symbolic link anywhere on the way fails with ELOOP.

#include <sys/types.h>

#include <string>
#include <string_view>
#include <utility>

#include "common/unique_fd.h"

namespace pelmor::fileops {

// Opens `rel` (clean, relative, without ".."; "" names the folder itself)
// below the folder `sharedDir`. The shared folder itself may be a link; what
// lies below it may not. Returns the descriptor or -errno.
int OpenInShare(const std::string& sharedDir, std::string_view rel, int flags, mode_t mode = 0);

// The same below an open folder descriptor, by openat2.
int OpenBeneath(int rootFd, std::string_view rel, int flags, mode_t mode = 0);
// The same by walking one component at a time with O_NOFOLLOW, for kernels
// without openat2 (before 5.6, or where a sandbox hides it).
int OpenBeneathByWalk(int rootFd, std::string_view rel, int flags, mode_t mode = 0);

}  // namespace pelmor::fileops
