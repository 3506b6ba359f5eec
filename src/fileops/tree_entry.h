#pragma once
// One entry of a folder tree as an archive of it needs it: where it lies in
// the share, what it is called inside the archive, and the status that the
// archive's layout and validators are derived from.

#include <sys/types.h>
#include <time.h>

#include <cstdint>
#include <string>
#include <vector>

namespace pelmor::fileops {

struct TreeEntry {
  std::string rel;   // below the shared folder: what is opened
  std::string name;  // below the archived folder; a folder's ends with "/"
  bool isDir = false;
  uint64_t size = 0;  // 0 for folders
  timespec modified{};
  uint64_t dev = 0;
  uint64_t ino = 0;
  uint32_t mode = 0;  // st_mode: type and permission bits
};

struct Tree {
  std::string folderName;  // the archived folder's own name ("" for the share)
  timespec folderModified{};
  std::vector<TreeEntry> entries;  // folders before what they hold, siblings by name
};

}  // namespace pelmor::fileops
