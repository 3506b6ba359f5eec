#pragma once
// Name resolution shared by the file manager's operations. Each function
// takes the shared folder's path that the operation read when it started.

#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmor::fileops {

struct ResolvedPath {
  std::string path;  // the shared folder joined with the name, cleaned: what error texts show
  std::string rel;   // the name cleaned: what is opened below the shared folder
};

// The checks of GetFilePath: name rules, containment, no link on the way.
Result<ResolvedPath> ResolveName(const std::string& sharedDir, std::string_view name);
// ResolveName without the walk for links, for a name that is then opened
// with OpenInShare: that open refuses every link on the way itself (ELOOP,
// which OpenError turns into the same ErrSymlinkNotAllowed), in one call
// instead of one lstat per component.
Result<ResolvedPath> ResolveNameToOpen(const std::string& sharedDir, std::string_view name);
// Fails with ErrSymlinkNotAllowed when a path on the way from the shared
// folder to sharedDir/name is a link; a missing path ends the walk.
Status CheckNoSymlinks(const std::string& sharedDir, std::string_view name);
// The target of a save under the conflict policy.
Result<ResolvedPath> ResolveConflict(const std::string& sharedDir, std::string_view name,
                                     std::string_view policy);

// What an open failure means to a caller: a link met below the shared folder
// is the fixed error, anything else the system's text for op and path.
Error OpenError(std::string_view op, std::string_view path, int err);

}  // namespace pelmor::fileops
