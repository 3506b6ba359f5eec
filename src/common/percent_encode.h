#pragma once
// Percent-encoding of a path for a URL: letters, digits and "-._~" stay as
// they are, so do the characters in `keep`; every other byte (UTF-8 ones
// included) becomes %XX with upper-case hex digits.

#include <string>
#include <string_view>

namespace pelmor {

std::string PercentEncode(std::string_view s, std::string_view keep);

}  // namespace pelmor
