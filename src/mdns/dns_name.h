#pragma once
// Conversion between the text form of a DNS name (labels joined by dots,
// ending in a dot, "\." "\\" "\DDD" escapes inside labels) and its labels,
// with the limits of RFC 1035: 63 bytes per label, 255 bytes on the wire.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace pelmor::mdns {

inline constexpr size_t kMaxLabelLength = 63;
inline constexpr size_t kMaxNameWireLength = 255;  // length bytes and the root byte included

// The labels of a name in text form. The final dot may be left out; "." and
// "" are the root (no labels). Empty labels, overlong labels or names and
// broken escapes are errors.
Result<std::vector<std::string>> SplitName(std::string_view text);

// Appends one label in text form, escaping what would not read back the same.
void AppendLabelText(std::string& out, std::string_view label);

}  // namespace pelmor::mdns
