#pragma once
// The only component that touches the contents of the shared folder. It
// turns client names into paths inside the folder, refusing any that could
// reach outside it, lists one folder, stores uploads and deletes entries.
// Safe to call from many threads; the folder's path is its only state.

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/shared_snapshot.h"
#include "fileops/errors.h"
#include "fileops/file_info.h"
#include "fileops/pending_file.h"
#include "fileops/safe_open.h"
#include "fileops/tree_entry.h"
#include "fileops/tree_reader.h"

namespace pelmor::fileops {

// What a sweep for leftovers of unfinished saves removes, and when it stops.
struct LeftoverSweep {
  std::chrono::system_clock::time_point writtenBefore = std::chrono::system_clock::time_point::max();
  std::stop_token stop;
};

// A source of bytes: fills the buffer and returns how many bytes it put
// there, 0 at the end.
using ReadFn = std::function<Result<size_t>(std::span<char>)>;

class FileManager {
 public:
  explicit FileManager(std::string sharedDir);

  // Replaces the folder in one step: an operation already running finishes
  // in the folder it started in. The folder is neither checked nor created.
  void SetSharedDir(std::string dir);
  std::string SharedDir() const { return *sharedDir_.Get(); }
  // Whether dir is the shared folder now, without copying its path.
  bool IsSharedDir(std::string_view dir) const { return *sharedDir_.Get() == dir; }

  // The folder's entries sorted by name in byte order, without links,
  // hidden entries and entries whose status cannot be read. "" is the
  // shared folder itself.
  Result<std::vector<FileInfo>> ListFilesAt(std::string_view dirPath) const;
  // The same entries in the same order, each handed to visit with its own
  // status as it is read, so that a caller can write them out without
  // building records first. The checks and errors are those of ListFilesAt.
  // Of the status, only the type and mode, the size and the modification
  // time are sure to be filled in.
  using EntryVisitor = std::function<void(std::string_view name, const struct stat& st)>;
  Status VisitFilesAt(std::string_view dirPath, const EntryVisitor& visit) const;

  // The shared folder joined with the name, cleaned; the name need not exist.
  Result<std::string> GetFilePath(std::string_view name) const;

  // Stores everything the source delivers under the name ("folder/leaf"
  // allowed), or the name the conflict policy ("rename", "overwrite",
  // "error") picks. At most maxSize bytes are accepted; one more fails with
  // ErrorKind::TooLarge.
  Result<FileInfo> SaveFile(std::string_view name, const ReadFn& source, int64_t maxSize,
                            std::string_view policy) const;

  // Checks that folder ("" is the shared folder itself) may receive
  // uploads: the name rules, no link on the way, an existing folder. The
  // kinds tell the failures apart: NotFound, NotDir, Invalid for a name the
  // rules refuse; ErrSymlinkNotAllowed for a link.
  Status CheckFolder(std::string_view folder) const;

  // The start of a save for a caller that receives the contents in pieces:
  // a pending file in folder that Commit will name `name` (one component)
  // or what the policy picks then. Under "error" (or an unknown policy) a
  // name already taken is refused here already, before any byte is written.
  Result<std::unique_ptr<PendingFile>> CreatePendingFile(std::string_view folder, std::string_view name,
                                                         int64_t maxSize, std::string_view policy) const;

  // The checks CreatePendingFile makes before it creates anything: the
  // name, the folder, and under "error" a name already taken.
  Status CheckUploadTarget(std::string_view folder, std::string_view name, std::string_view policy) const;

  // A pending file whose bytes were received elsewhere: the regular file
  // `leaf` in the open folder srcDir (same file system as the share, the
  // file open as file). Commit moves it into folder under the policy, and a
  // failed commit or a drop removes it, as for CreatePendingFile.
  Result<std::unique_ptr<PendingFile>> AdoptPendingFile(std::string_view folder, std::string_view name,
                                                        UniqueFd srcDir, std::string leaf, UniqueFd file) const;

  // Removes the hidden files unfinished saves left behind (a server
  // stopped mid-upload) anywhere in the shared folder; returns how many.
  // Only files last written before sweep.writtenBefore go, so saves under
  // way meanwhile keep theirs; a stop request ends the walk early.
  size_t RemoveLeftovers(const LeftoverSweep& sweep = {}) const;

  // For tests: hold pending files under hidden names as on file systems
  // without unnamed files.
  void SetTempStyle(TempStyle style) { tempStyle_.store(style); }

  // Removes a file or an empty folder. A missing name keeps its not-found kind.
  Status DeleteFile(std::string_view name) const;

  // Creates the folder and any missing parents (mode 0755 less the umask).
  // The folder itself must not exist yet (Exists). On failure the folders
  // this call created are removed again; nothing else is touched.
  Result<FileInfo> MakeDir(std::string_view name) const;

  // Renames or moves a file or folder inside the share. A taken target goes
  // by the conflict policy, except that a folder is never replaced (Exists);
  // a folder moved onto or below itself fails with IntoItself. Returns the
  // entry under its final name.
  Result<FileInfo> Move(std::string_view from, std::string_view to, std::string_view policy) const;

  // Removes a file, or a folder with everything in it. Links inside are
  // removed as links, never followed. A failure midway says how many
  // entries were already gone.
  Status RemoveAll(std::string_view name) const;

  // The tree below a folder ("" is the share), or only the named entries of
  // it (single names, no "/"), with what listings leave out left out here
  // too (hidden names, links, anything but files and folders). A named entry
  // that is missing is NotFound; a folder that is a file is NotDir.
  Result<Tree> CollectTree(std::string_view folder, const std::vector<std::string>& names) const;

  // Opens the named entry for reading (O_RDONLY | O_CLOEXEC) after the checks
  // of GetFilePath, whose errors come back unchanged; the caller owns the
  // descriptor. Never blocks on a named pipe.
  Result<int> OpenForRead(std::string_view name) const;

  // A reader for the files of a tree CollectTree gave, below the shared
  // folder as it is now.
  Result<TreeReader> OpenTreeReader() const;

  // A regular file opened for reading (downloads, thumbnails), with what
  // their answers need; its content type is the caller's to decide
  // (http::FileContentType).
  struct Download {
    UniqueFd fd;
    struct stat st {};        // of the open file
    std::string name;         // its last component
  };
  // Opens the named regular file once: InvalidName for a name the rules refuse,
  // ErrSymlinkNotAllowed, NotFound, Permission, ErrNotRegularFile, or the
  // system's failure.
  Result<Download> OpenForDownload(std::string_view name) const;

  // The status of the named entry itself, links not followed; "" is the
  // shared folder. Errors as for OpenForRead.
  Result<struct stat> StatEntry(std::string_view name) const;

  // Free and used bytes of the file system that holds the shared folder.
  struct Space {
    int64_t available = 0;
    int64_t used = 0;
  };
  Result<Space> SpaceOf() const;

  // Properties clients attach to an entry ("" is the shared folder), kept
  // as extended attributes of the user namespace under kPropPrefix, so they
  // survive a restart. Keys are given without the prefix. A file system
  // without such attributes fails with ErrorKind::Permission (EOPNOTSUPP)
  // or NoSpace (a value too large for it).
  static constexpr std::string_view kPropPrefix = "user.pelmor.";
  Result<std::vector<std::pair<std::string, std::string>>> ReadProps(std::string_view name) const;
  Status WriteProp(std::string_view name, std::string_view key, std::string_view value) const;
  Status RemoveProp(std::string_view name, std::string_view key) const;

  // Copies a file, or a folder with (deep) or without its contents, to a
  // name that must be free; a file's bytes go through a pending file like
  // an upload, so at most maxSize bytes per file. What listings leave out
  // (hidden names, links) is not copied. Properties go along.
  Status Copy(std::string_view from, std::string_view to, bool deep, int64_t maxSize) const;

  // The path a save of the name would write under the policy.
  Result<std::string> resolveConflict(std::string_view name, std::string_view policy) const;

 private:
  std::shared_ptr<const std::string> dir() const { return sharedDir_.Get(); }

  SharedSnapshot<std::string> sharedDir_;
  std::atomic<TempStyle> tempStyle_{TempStyle::Unnamed};
};

std::unique_ptr<FileManager> NewFileManager(std::string sharedDir);

}  // namespace pelmor::fileops
