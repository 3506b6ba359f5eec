#pragma once
// Opens the files of a collected tree for reading. The shared folder is
// opened once; each file is then one open beneath it with links refused on
// the way, so a tree of thousands of files costs no name checks per file.

#include <string_view>

#include "common/error.h"
#include "common/unique_fd.h"

namespace pelmor::fileops {

class TreeReader {
 public:
  explicit TreeReader(UniqueFd shared) : shared_(std::move(shared)) {}

  // Opens `rel` (a TreeEntry's rel: clean, below the shared folder) for
  // reading; never blocks on a named pipe. A link on the way is
  // ErrSymlinkNotAllowed, anything else the system's failure.
  Result<UniqueFd> Open(std::string_view rel) const;

 private:
  UniqueFd shared_;
};

}  // namespace pelmor::fileops
