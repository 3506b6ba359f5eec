#pragma once
// Change notices for folders of the shared folder (inotify), so that an
// answer kept in memory for a name can be dropped as soon as the entry
// behind that name changes, is replaced, moved or removed, or a folder on
// its way is. Only OpenChain touches the disk (it may block, and is safe to
// call beside the rest, as ReadWaiting is); everything else is quick, and
// not safe for concurrent use: its owner locks.
//
// Notices cover changes made through this machine's kernel; a file system
// shared over the network may change without one, so whoever keeps answers
// also bounds how long it trusts them.

#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"

namespace pelmor::fileops {

class ShareWatch {
 public:
  // Watches nothing yet; sharedDir is the folder names are below.
  static Result<std::unique_ptr<ShareWatch>> Open(std::string sharedDir);

  const std::string& dir() const { return dir_; }

  // The folders from the shared folder down to folder (clean and relative,
  // "" is the shared folder itself), opened for Hold; links are refused as
  // everywhere in the share.
  using OpenedChain = std::vector<UniqueFd>;
  Result<OpenedChain> OpenChain(std::string_view folder) const;

  // Watches folder and every folder above it, each counted once more; every
  // Hold that succeeds needs one Release. Without chain (from OpenChain of
  // the same folder) it succeeds only when all of them are watched already.
  Status Hold(std::string_view folder, OpenedChain* chain = nullptr);
  void Release(std::string_view folder);

  // The entries reported changed since the last call, without waiting: the
  // names below the shared folder of what changed (a file, or a folder and
  // all below it); "" when everything must be taken as changed (notices
  // were lost).
  std::vector<std::string> Changed() { return Decode(ReadWaiting()); }
  // Changed in two steps: the notices waiting, read without waiting and
  // without the watch's records (safe beside everything else; usually
  // nothing), then what they name.
  std::string ReadWaiting() const;
  std::vector<std::string> Decode(std::string_view notices);

  // Folders watched now, for tests.
  size_t FolderCount() const { return folders_.size(); }

 private:
  ShareWatch(std::string dir, UniqueFd root, UniqueFd notify)
      : dir_(std::move(dir)), root_(std::move(root)), notify_(std::move(notify)) {}
  Status addFolder(const std::string& rel, int fd);
  void dropFolder(const std::string& rel);

  struct Folder {
    int wd = -1;
    int refs = 0;
  };
  const std::string dir_;
  UniqueFd root_;    // the shared folder, opened as a path
  UniqueFd notify_;  // the inotify instance, non-blocking
  std::unordered_map<std::string, Folder> folders_;
  std::unordered_map<int, std::string> byWd_;
};

// The folders from the shared folder ("") down to folder, in that order.
std::vector<std::string> FolderChain(std::string_view folder);

}  // namespace pelmor::fileops
