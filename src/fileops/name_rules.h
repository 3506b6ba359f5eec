#pragma once
// What a client may name: a relative, "/"-separated path below the shared
// folder with no "..", no backslash and no component that starts with a dot.

#include <string_view>

#include "common/error.h"

namespace pelmor::fileops {

// The first rule the name breaks decides the error; the order is part of
// the contract, since callers show the text.
Status validateFilename(std::string_view name);

}  // namespace pelmor::fileops
