#pragma once
// Uploads a client sends in pieces over several requests, across restarts
// of the server too. Each one lives in a hidden folder at the top of the
// share (kResumableFolder, on the share's file system so the final move is
// one rename) as "<id>.part" with its record "<id>.json" beside it. The
// record is replaced atomically and only after the bytes it counts are on
// disk, so an acknowledged offset survives a killed server; bytes past it
// are cut off when the upload is opened again. The folder exists only while
// an upload is open. Ids are 32 lower-case hex digits and are checked before
// any file is touched; the name rules refuse hidden names, so no client name
// reaches the folder. The store follows the file manager's shared folder:
// uploads of a former folder are simply not found.

#include <chrono>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "common/error.h"
#include "fileops/pending_file.h"
#include "fileops/file_info.h"
#include "fileops/file_manager.h"
#include "fileops/safe_open.h"

namespace pelmor::fileops {

inline constexpr std::string_view kResumableFolder = ".pelmor-resumable";

// An upload that was terminated, expired or finished.
inline constexpr ErrorIdentity ErrUploadGone{"upload has ended"};
// An upload that is receiving bytes from another request right now.
inline constexpr ErrorIdentity ErrUploadBusy{"upload is busy with another request"};

struct UploadRecord {
  std::string id;
  std::string folder;   // below the share, "" for the top folder
  std::string name;     // the wanted file name
  int64_t length = 0;   // the whole file
  int64_t offset = 0;   // bytes stored and acknowledged
  int64_t updated = 0;  // Unix seconds of the last progress
  std::chrono::seconds lifetime{0};

  int64_t Expires() const { return updated + lifetime.count(); }
};

class ResumableStore;

// One request's exclusive hold on an upload: bytes go to disk as they are
// appended, and count once checkpointed. Dropping it releases the hold.
class ResumableUpload {
 public:
  ResumableUpload(const ResumableUpload&) = delete;
  ResumableUpload& operator=(const ResumableUpload&) = delete;
  ~ResumableUpload();

  const UploadRecord& Record() const { return rec_; }
  // Acknowledged bytes plus those appended since.
  int64_t Received() const { return rec_.offset + pending_; }

  // Writes at the end. Past the upload's length fails with TooLarge and
  // writes nothing.
  Status Append(std::string_view data);
  // Appends up to max bytes that fill moves into the file itself (see
  // PendingFile::Receive) and tells how many; 0 when the source ended. A
  // max past the upload's length fails with TooLarge and moves nothing.
  Result<size_t> AppendFrom(size_t max, const FillFile& fill);
  // Makes the appended bytes durable, then records them as acknowledged.
  Status Checkpoint();
  // Cuts the appended, unacknowledged bytes off again.
  Status Rollback();
  // Once every byte is acknowledged: moves the file into its folder under
  // the conflict policy and closes the upload. On failure the upload is
  // closed too (its bytes are gone), as a failed save leaves nothing.
  Result<FileInfo> Finish(std::string_view policy);

 private:
  friend class ResumableStore;
  ResumableUpload(ResumableStore& store, std::string key, UniqueFd dir, UniqueFd file, UploadRecord rec);
  void startWriteBack();

  ResumableStore& store_;
  std::string key_;
  UniqueFd dir_;   // the hidden folder
  UniqueFd file_;  // "<id>.part", read-write
  UploadRecord rec_;
  int64_t pending_ = 0;  // appended since the last checkpoint
  int64_t flushedTo_ = 0;  // where the early write-back has been started up to
  bool closed_ = false;
};

class ResumableStore {
 public:
  using Clock = std::chrono::system_clock;

  ResumableStore(const FileManager& files, std::chrono::seconds lifetime);

  // A new upload of `length` bytes for folder/name. Checks what a save
  // checks (name rules, folder, "error" policy), then the free space of
  // the share's file system (NoSpace).
  Result<UploadRecord> Create(std::string_view folder, std::string_view name, int64_t length,
                              std::string_view policy);
  // The upload's record: NotFound for an id never seen, ErrUploadGone for
  // one that ended. A finished upload answers with offset == length.
  Result<UploadRecord> Get(std::string_view id);
  // The exclusive hold for writing; ErrUploadBusy while another one lives.
  Result<std::unique_ptr<ResumableUpload>> Open(std::string_view id);
  // Removes the upload; later calls see it as ended.
  Status Terminate(std::string_view id);
  // Removes every upload whose last progress is older than the lifetime,
  // and files no upload owns; returns how many uploads went.
  size_t SweepExpired();

  static bool ValidId(std::string_view id);

 private:
  friend class ResumableUpload;
  enum class End { Terminated, Expired, Finished };
  struct Ended {
    End how;
    int64_t length;
  };

  std::string keyOf(std::string_view id) const;
  // The hidden folder of the current share, created when create is set.
  Result<UniqueFd> openFolder(bool create) const;
  // Removes the upload's files; mu_ held.
  void removeLocked(int dir, std::string_view id);
  void markEndedLocked(const std::string& key, End how, int64_t length);
  // Removes the hidden folder if nothing is left in it; mu_ held.
  void dropFolderIfEmptyLocked();
  void release(const std::string& key);
  bool expired(const UploadRecord& rec) const;

  const FileManager& files_;
  std::chrono::seconds lifetime_;
  std::mutex mu_;
  std::set<std::string> busy_;
  std::map<std::string, Ended> ended_;
  std::deque<std::string> endedOrder_;  // the keys of ended_, oldest first
};

// Reading and writing the record (resumable_record.cpp).
Result<UploadRecord> ReadUploadRecord(int dir, std::string_view id);
Status WriteUploadRecord(int dir, const UploadRecord& rec);

}  // namespace pelmor::fileops
