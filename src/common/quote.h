#pragma once
// A text in double quotes with backslash escapes, as the usual "%#v" and
// "%q" forms print it: control characters and bytes that are not UTF-8
// escaped, printable characters kept.

#include <string>
#include <string_view>

namespace pelmor {

std::string QuoteWithEscapes(std::string_view s);

}  // namespace pelmor
