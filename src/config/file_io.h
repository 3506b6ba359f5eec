#pragma once
// The few file operations the configuration file needs, with errors in the
// "<op> <path>: <system text>" form.

#include <string>
#include <string_view>

#include <sys/types.h>

#include "common/error.h"

namespace pelmor::config {

// The whole content of the file at path.
Result<std::string> ReadWholeFile(const std::string& path);

// Creates dir and its missing parents with mode (before the umask); an
// existing folder is fine.
Status MkdirAll(const std::string& dir, mode_t mode);

// Replaces the file at path with data, with exactly the bits of mode. The
// data goes to a temporary file in the same folder that is renamed over
// path, so a crash leaves either the old file or the new one; a failure
// leaves no temporary file behind. A symbolic link at path is kept and its
// target replaced.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode);

}  // namespace pelmor::config
