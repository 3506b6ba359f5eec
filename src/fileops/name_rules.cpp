#include "fileops/name_rules.h"

namespace pelmor::fileops {

Status validateFilename(std::string_view name) {
  if (name.empty()) return Fail("filename is empty");
  // Also inside a component (old..notes.txt): cheaper to refuse than to reason about.
  if (name.find("..") != std::string_view::npos) return Fail("filename contains '..'");
  if (name.front() == '/' || name.back() == '/') return Fail("invalid path format");
  if (name.find('\\') != std::string_view::npos) return Fail("filename contains backslash");
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    if (end > start && name[start] == '.') return Fail("hidden files not allowed");
    start = end + 1;
  }
  return {};
}

}  // namespace pelmor::fileops
