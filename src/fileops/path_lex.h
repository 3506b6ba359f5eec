#pragma once
// Lexical path arithmetic on "/"-separated paths: no file-system access
// except the working directory that AbsPath reads. Clean follows the usual
// rules: repeated separators collapse, "." components go, ".." cancels the
// component before it, and the result is "." rather than empty.

#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmor::fileops {

std::string CleanPath(std::string_view path);
// Joins the non-empty parts with "/" and cleans the result; "" when both are empty.
std::string JoinPath(std::string_view a, std::string_view b);
// Absolute and clean; a relative path is taken against the working directory.
Result<std::string> AbsPath(std::string_view path);
// The relative path that leads from base to target, lexically. Fails when one
// is absolute and the other not, or when base would need a ".." walked back.
Result<std::string> RelPath(std::string_view base, std::string_view target);
// The last component ("a/b.txt" gives "b.txt"); "." for an empty path.
std::string BaseName(std::string_view path);
// From the last "." of the last component to the end; "" without one.
std::string_view Extension(std::string_view path);

}  // namespace pelmor::fileops
