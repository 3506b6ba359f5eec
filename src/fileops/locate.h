#pragma once
// The first steps the tree operations share: check a client name and open
// the folder that holds it below the shared folder.

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "fileops/resolve.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {

struct Located {
  ResolvedPath target;
  UniqueFd parent;   // O_PATH descriptor of the folder holding the entry
  std::string leaf;  // the entry's own name in that folder
};

// A failure of ResolveName as the tree operations report it: a link keeps
// its fixed identity, every other refusal of the name gets InvalidName.
Error NameError(const Error& e);

// Resolves the name and opens its folder; a missing folder is NotFound.
Result<Located> Locate(const std::string& sharedDir, std::string_view name);

// The name's components ("a/b/c" gives a, b, c).
std::vector<std::string> SplitComponents(std::string_view rel);

}  // namespace pelmor::fileops
