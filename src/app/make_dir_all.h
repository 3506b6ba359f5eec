#pragma once
#include <string>

#include "common/error.h"

namespace pelmor::app {
// Creates path and its missing parents with mode; an existing folder is fine.
// Errors read "mkdir <path>: <text>".
Status MakeDirAll(const std::string& path, unsigned mode);
}  // namespace pelmor::app
