#pragma once
// The decoding half of Load, apart from the file, for callers (and tests)
// that hold the text already.

#include <string>

#include "common/error.h"
#include "config/config.h"

namespace pelmor::config {

// The YAML text decoded over the defaults, with Load's error texts. A
// plain-text password is left as it stands: Load hashes it afterwards.
Result<Config> DecodeConfigText(const std::string& text);

}  // namespace pelmor::config
