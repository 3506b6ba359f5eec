#pragma once
// Folders outside the share: making the share folder itself, and checking
// a folder offered as the new share.
#include <string>

#include "common/error.h"

namespace pelmor::fileops {
// Creates path and its missing parents with mode; an existing folder is fine.
// Errors read "mkdir <path>: <text>".
Status MakeDirAll(const std::string& path, unsigned mode);

// Whether nothing is at path (stat fails with ENOENT). Any other failure
// counts as something there, for the later open to report.
bool PathMissing(const std::string& path);
}  // namespace pelmor::fileops
