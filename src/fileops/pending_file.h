#pragma once
// A file being received into a folder of the share. Its bytes live in a file
// no client can name: an unnamed file (O_TMPFILE) in the target folder, or,
// on file systems without those, a hidden entry with a random name there
// (kLeftoverPrefix) that listings hide and name rules refuse. Only Commit
// gives it a name, chosen at that moment under the conflict policy and
// placed atomically, so two uploads of one name never meet and a partial
// file is never seen. A file dropped before Commit leaves nothing behind.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "fileops/file_info.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {

// Hidden entries of this prefix are unfinished uploads of a server that
// stopped; the file manager removes them at start.
inline constexpr std::string_view kLeftoverPrefix = ".pelmor-upload-";

// Moves up to n bytes from a source into the open file fd at offset and
// tells how many; 0 when the source has nothing more.
using FillFile = std::function<Result<size_t>(int fd, int64_t offset, size_t n)>;

// How the bytes are held until the commit. Unnamed is tried first and
// HiddenName is the fallback; tests force the fallback.
enum class TempStyle { Unnamed, HiddenName };

class PendingFile {
 public:
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;
  ~PendingFile();

  // Appends. Going past the size limit fails with ErrorKind::TooLarge at
  // once; after any failure the bytes are gone and every later call returns
  // the same error.
  Status Write(std::string_view data);
  // Appends exactly count bytes that fill moves into the file itself (a
  // socket's bytes spliced in, say). A count past the size limit fails
  // before anything moves; a source that ends early fails with
  // ErrorKind::Closed. Failures drop the bytes as Write's do.
  Status Receive(int64_t count, const FillFile& fill);

  // Names the file under the policy: "rename" takes the wanted name or the
  // first free "stem (n).ext", "overwrite" replaces what is there (never a
  // folder or a link), "error" fails with ErrFileExists when the name is
  // taken. Returns what was stored, with its final name.
  Result<FileInfo> Commit(std::string_view policy);

  const std::string& WantedName() const { return leaf_; }
  int64_t Written() const { return written_; }
  TempStyle Style() const { return style_; }

 private:
  friend class FileManager;
  PendingFile(UniqueFd dir, std::string dirPath, std::string leaf, UniqueFd file, TempStyle style,
              std::string hiddenLeaf, int64_t maxSize);

  // The hidden entry's folder: srcDir_ when the bytes were received
  // elsewhere on the same file system (a resumable upload), else dir_.
  int hiddenDir() const { return srcDir_.valid() ? srcDir_.get() : dir_.get(); }

  Error fail(Error e);
  void discard();
  // Gives the file the name `leaf` unless it is taken: EEXIST then.
  int placeNoReplace(const std::string& leaf);
  // Gives the file the name `leaf`, replacing a file there.
  int placeReplacing(const std::string& leaf);
  std::string pathOf(std::string_view leaf) const;

  UniqueFd dir_;         // the target folder; every name below is relative to it
  std::string dirPath_;  // its path, for error texts
  std::string leaf_;     // the name the client asked for
  UniqueFd file_;        // the contents, open for writing
  TempStyle style_;
  std::string hiddenLeaf_;  // the fallback's hidden name, else ""
  UniqueFd srcDir_;         // where hiddenLeaf_ lives when not in dir_
  int64_t maxSize_;
  int64_t written_ = 0;
  std::optional<Error> failed_;
  bool finished_ = false;  // committed or discarded
};

// The contents' file of a new pending file in the open folder dir: an
// unnamed one when preferred and the file system has them, else a hidden
// one (whose name comes back in hiddenLeaf).
struct NewPending {
  UniqueFd file;
  TempStyle style = TempStyle::Unnamed;
  std::string hiddenLeaf;
};
Result<NewPending> OpenPending(int dir, TempStyle preferred);

}  // namespace pelmor::fileops
