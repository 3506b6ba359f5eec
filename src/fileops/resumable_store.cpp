/*
 * Keeps client uploads that arrive in pieces as "<id>.part" files, each with a record file, inside
 * a hidden folder of the shared folder, and later moves each finished file to its real place.
 * ResumableStore hands out at most one ResumableUpload per key, tracked in busy_ and released by
 * the upload's destructor. It also remembers terminated, expired and finished keys in ended_,
 * capped by the FIFO endedOrder_. An upload writes bytes with pwrite or fill, then Checkpoint
 * syncs them before it rewrites the record; Finish passes the part file to the file manager to
 * commit. The store's sets are guarded by mu_, and paths that remove upload files then try to
 * remove the hidden folder.
 */
#include "fileops/resumable_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "fileops/errors.h"

namespace pelmor::fileops {
namespace {

// How many appended bytes start their write-back to disk at once.
constexpr int64_t kWriteBackStep = 4 * 1024 * 1024;

// Ended ids kept to answer "gone" rather than "unknown"; the oldest go first.
constexpr size_t kMaxEnded = 4096;

// Builds an id from 16 random bytes, two hex digits per byte with the high nibble first (0xa7
// gives "a7"), so the result has the 32 characters ValidId demands.
std::string NewId() {
  unsigned char bytes[16];
  size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may return fewer bytes than asked, so the loop resumes at got until all 16 are
    // filled.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;  // a clash is caught by O_EXCL
    }
    got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  for (unsigned char b : bytes) {
    id.push_back(kHex[b >> 4]);
    id.push_back(kHex[b & 15]);
  }
  return id;
}

std::string PartLeaf(std::string_view id) { return std::string(id) + ".part"; }
std::string RecordLeaf(std::string_view id) { return std::string(id) + ".json"; }

// Uses the store's system_clock, so "updated" is Unix seconds and stays comparable across
// restarts.
int64_t NowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(ResumableStore::Clock::now().time_since_epoch()).count();
}

Error NotFoundError() { return Error("upload not found", ErrorKind::NotFound); }

}  // namespace

// ---- ResumableUpload ----

ResumableUpload::ResumableUpload(ResumableStore& store, std::string key, UniqueFd dir, UniqueFd file,
                                 UploadRecord rec)
    : store_(store),
      key_(std::move(key)),
      dir_(std::move(dir)),
      file_(std::move(file)),
      rec_(std::move(rec)),
      flushedTo_(rec_.offset) {}

// Runs after Finish too, so the key leaves busy_ however the hold ends.
ResumableUpload::~ResumableUpload() { store_.release(key_); }

Status ResumableUpload::Append(std::string_view data) {
  if (closed_) return Fail("upload closed");
  // The room left is length minus Received(); with length 100, offset 60 and 30 pending, 10 bytes
  // fit and 11 fail before anything is written.
  if (static_cast<uint64_t>(data.size()) > static_cast<uint64_t>(rec_.length - Received()))
    return Fail("more bytes than the upload's length", ErrorKind::TooLarge);
  while (!data.empty()) {
    // Writes at the explicit position Received(), not the descriptor's offset, and counts partial
    // writes into pending_. Bytes written before an error stay counted, and Rollback can cut them.
    ssize_t n = ::pwrite(file_.get(), data.data(), data.size(), Received());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("write", PartLeaf(rec_.id), errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    pending_ += n;
  }
  startWriteBack();
  return {};
}

Result<size_t> ResumableUpload::AppendFrom(size_t max, const FillFile& fill) {
  if (closed_) return Fail("upload closed");
  if (static_cast<uint64_t>(max) > static_cast<uint64_t>(rec_.length - Received()))
    return Fail("more bytes than the upload's length", ErrorKind::TooLarge);
  // Returns 0 without calling fill at all.
  if (max == 0) return 0;
  auto n = fill(file_.get(), Received(), max);
  if (!n) return n;
  // A fill that claims more than max is refused, and pending_ is left unchanged.
  if (*n > max) return Fail("write: more bytes than asked for");
  pending_ += static_cast<int64_t>(*n);
  startWriteBack();
  return n;
}

void ResumableUpload::startWriteBack() {
  // The disk starts on the bytes while more arrive, so that the sync
  // before an acknowledgement finds little left to write.
  if (Received() - flushedTo_ >= kWriteBackStep || flushedTo_ > Received()) {
    // This happens after Rollback drops Received() below flushedTo_. With offset 0, 5 MiB appended
    // and rolled back, then 1 MiB appended, the range restarts at 0.
    if (flushedTo_ > Received()) flushedTo_ = rec_.offset;
    ::sync_file_range(file_.get(), flushedTo_, Received() - flushedTo_, SYNC_FILE_RANGE_WRITE);
    flushedTo_ = Received();
  }
}

Status ResumableUpload::Checkpoint() {
  if (closed_) return Fail("upload closed");
  // With nothing pending the record is not rewritten, so an idle checkpoint does not refresh
  // "updated" or extend the lifetime.
  if (pending_ == 0) return {};
  // Syncing before the record is replaced means a stored offset never counts bytes that are not on
  // disk.
  if (::fdatasync(file_.get()) != 0) return Fail(Error::FromErrno("sync", PartLeaf(rec_.id), errno));
  UploadRecord next = rec_;
  next.offset += pending_;
  next.updated = NowSeconds();
  // On failure rec_ and pending_ stay as they were, so a later Checkpoint syncs and writes again.
  if (auto st = WriteUploadRecord(dir_.get(), next); !st) return st;
  rec_ = std::move(next);
  pending_ = 0;
  return {};
}

Status ResumableUpload::Rollback() {
  if (closed_) return Fail("upload closed");
  pending_ = 0;
  // pending_ is cleared first, so even if the truncate fails the next append writes from the
  // acknowledged offset.
  if (::ftruncate(file_.get(), rec_.offset) != 0) return Fail(Error::FromErrno("truncate", PartLeaf(rec_.id), errno));
  return {};
}

Result<FileInfo> ResumableUpload::Finish(std::string_view policy) {
  if (closed_) return Fail("upload closed");
  if (pending_ != 0 || rec_.offset != rec_.length) return Fail("upload is not complete");
  // Set before placing, so success and failure both close the upload.
  closed_ = true;
  Result<FileInfo> placed = Fail("upload not placed");
  // The duplicate goes to the pending file as its source folder, while dir_ stays here to remove
  // the files afterwards.
  int dup = ::fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0);
  // The key holds the shared folder as it was at Open; a different folder now gives a different
  // key.
  if (store_.keyOf(rec_.id) != key_) {
    // The shared folder changed meanwhile: the upload belonged to the old one.
    if (dup >= 0) ::close(dup);
    placed = Fail(NotFoundError());
  } else if (dup < 0) {
    placed = Fail(Error::FromErrno("dup", kResumableFolder, errno));
  } else {
    auto pending =
        store_.files_.AdoptPendingFile(rec_.folder, rec_.name, UniqueFd(dup), PartLeaf(rec_.id), std::move(file_));
    // A failed adoption or commit is recorded below as Terminated.
    placed = pending ? (*pending)->Commit(policy) : Result<FileInfo>(Fail(pending.error()));
  }
  // The lock is taken only after the commit, so its file work runs without holding mu_.
  std::lock_guard lock(store_.mu_);
  store_.removeLocked(dir_.get(), rec_.id);
  store_.markEndedLocked(key_, placed ? ResumableStore::End::Finished : ResumableStore::End::Terminated,
                         rec_.length);
  dir_.Reset();
  store_.dropFolderIfEmptyLocked();
  return placed;
}

// ---- ResumableStore ----

ResumableStore::ResumableStore(const FileManager& files, std::chrono::seconds lifetime)
    : files_(files), lifetime_(lifetime) {}

// Only exactly 32 lower-case hex digits pass; upper case and dots are refused, so an id can never
// name another path.
bool ResumableStore::ValidId(std::string_view id) {
  if (id.size() != 32) return false;
  for (char c : id)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// A NUL byte cannot occur in a path, so "<shared>\0<id>" cannot collide for different shared
// folders.
std::string ResumableStore::keyOf(std::string_view id) const {
  std::string key = files_.SharedDir();
  key.push_back('\0');
  key.append(id);
  return key;
}

bool ResumableStore::expired(const UploadRecord& rec) const { return NowSeconds() >= rec.Expires(); }

Result<UniqueFd> ResumableStore::openFolder(bool create) const {
  const std::string shared = files_.SharedDir();
  // The shared folder itself may be a link; the hidden folder may not.
  UniqueFd share(::open(shared.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!share.valid()) return Fail(Error::FromErrno("open", shared, errno));
  const std::string leaf(kResumableFolder);
  // EEXIST is accepted because the folder stays while other uploads exist.
  if (create && ::mkdirat(share.get(), leaf.c_str(), 0700) != 0 && errno != EEXIST)
    return Fail(Error::FromErrno("create", leaf, errno));
  // O_NOFOLLOW refuses a link put in the hidden folder's place.
  int fd = ::openat(share.get(), leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", leaf, errno));
  return UniqueFd(fd);
}

// Results are ignored, and any of the three files may already be missing; the ".new" name is the
// record's copy from an interrupted write.
void ResumableStore::removeLocked(int dir, std::string_view id) {
  ::unlinkat(dir, PartLeaf(id).c_str(), 0);
  ::unlinkat(dir, (RecordLeaf(id) + ".new").c_str(), 0);
  ::unlinkat(dir, RecordLeaf(id).c_str(), 0);
}

// Keeps at most kMaxEnded keys: the 4097th new key evicts the oldest. Marking a key already
// present updates it without moving it in the order.
void ResumableStore::markEndedLocked(const std::string& key, End how, int64_t length) {
  if (!ended_.contains(key)) {
    if (endedOrder_.size() >= kMaxEnded) {
      ended_.erase(endedOrder_.front());
      endedOrder_.pop_front();
    }
    endedOrder_.push_back(key);
  }
  ended_[key] = Ended{how, length};
}

void ResumableStore::dropFolderIfEmptyLocked() {
  const std::string shared = files_.SharedDir();
  UniqueFd share(::open(shared.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Fails with ENOTEMPTY while any upload is open, which is the point.
  if (share.valid()) ::unlinkat(share.get(), std::string(kResumableFolder).c_str(), AT_REMOVEDIR);
}

void ResumableStore::release(const std::string& key) {
  std::lock_guard lock(mu_);
  busy_.erase(key);
}

Result<UploadRecord> ResumableStore::Create(std::string_view folder, std::string_view name, int64_t length,
                                            std::string_view policy) {
  // A length of 0 is allowed; such an upload can be finished at once, as offset already equals
  // length.
  if (length < 0) return Fail("negative upload length", ErrorKind::InvalidName);
  if (auto ok = files_.CheckUploadTarget(folder, name, policy); !ok) return Fail(ok.error());
  // Runs before taking mu_ because SweepExpired locks the same non-recursive mutex itself.
  SweepExpired();

  std::lock_guard lock(mu_);
  auto dir = openFolder(true);
  if (!dir) return Fail(dir.error());
  struct statvfs vfs;
  if (::fstatvfs(dir->get(), &vfs) == 0 &&
      static_cast<unsigned __int128>(vfs.f_bavail) * vfs.f_frsize < static_cast<unsigned __int128>(length)) {
    dropFolderIfEmptyLocked();
    return Fail("not enough free space for the upload", ErrorKind::NoSpace);
  }
  UploadRecord rec;
  rec.folder = std::string(folder);
  rec.name = std::string(name);
  rec.length = length;
  rec.updated = NowSeconds();
  rec.lifetime = lifetime_;
  // O_EXCL leaves an existing part untouched; on EEXIST another id is tried, up to 8 times.
  for (int attempt = 0; attempt < 8 && rec.id.empty(); ++attempt) {
    std::string id = NewId();
    int fd = ::openat(dir->get(), PartLeaf(id).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::close(fd);
      rec.id = std::move(id);
    } else if (errno != EEXIST) {
      int err = errno;
      dropFolderIfEmptyLocked();
      return Fail(Error::FromErrno("create", PartLeaf(id), err));
    }
  }
  if (rec.id.empty()) return Fail("no free upload id");
  // The record is written only once the empty part exists; if writing fails, the part goes again.
  if (auto st = WriteUploadRecord(dir->get(), rec); !st) {
    removeLocked(dir->get(), rec.id);
    dropFolderIfEmptyLocked();
    return Fail(st.error());
  }
  return rec;
}

Result<UploadRecord> ResumableStore::Get(std::string_view id) {
  if (!ValidId(id)) return Fail(NotFoundError());
  const std::string key = keyOf(id);
  std::lock_guard lock(mu_);
  // Ended keys answer from memory. A finished one gets a record with offset equal to length and an
  // empty folder and name.
  if (auto it = ended_.find(key); it != ended_.end()) {
    if (it->second.how != End::Finished) return Fail(Error::Fixed(ErrUploadGone));
    UploadRecord rec;
    rec.id = std::string(id);
    rec.length = rec.offset = it->second.length;
    rec.updated = NowSeconds();
    rec.lifetime = lifetime_;
    return rec;
  }
  auto dir = openFolder(false);
  if (!dir) return Fail(NotFoundError());
  auto rec = ReadUploadRecord(dir->get(), id);
  if (!rec) return Fail(NotFoundError());
  // The lifetime comes from the store, not the record, so a changed lifetime applies to existing
  // uploads.
  rec->lifetime = lifetime_;
  // A held upload is never expired here, even when its time has passed.
  if (!busy_.contains(key) && expired(*rec)) {
    removeLocked(dir->get(), id);
    markEndedLocked(key, End::Expired, rec->length);
    dir->Reset();
    dropFolderIfEmptyLocked();
    return Fail(Error::Fixed(ErrUploadGone));
  }
  return rec;
}

Result<std::unique_ptr<ResumableUpload>> ResumableStore::Open(std::string_view id) {
  if (!ValidId(id)) return Fail(NotFoundError());
  const std::string key = keyOf(id);
  std::lock_guard lock(mu_);
  // An ended key answers "gone" before a busy one answers "busy".
  if (ended_.contains(key)) return Fail(Error::Fixed(ErrUploadGone));
  if (busy_.contains(key)) return Fail(Error::Fixed(ErrUploadBusy));
  auto dir = openFolder(false);
  if (!dir) return Fail(NotFoundError());
  auto rec = ReadUploadRecord(dir->get(), id);
  if (!rec) return Fail(NotFoundError());
  rec->lifetime = lifetime_;
  if (expired(*rec)) {
    removeLocked(dir->get(), id);
    markEndedLocked(key, End::Expired, rec->length);
    dir->Reset();
    dropFolderIfEmptyLocked();
    return Fail(Error::Fixed(ErrUploadGone));
  }
  int fd = ::openat(dir->get(), PartLeaf(id).c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return Fail(NotFoundError());
  UniqueFd file(fd);
  // Bytes past the acknowledged offset were never confirmed to the client
  // (a killed server, an unverified piece): they go. A file shorter than
  // its record (a lost write) resumes where its bytes end.
  struct stat st;
  if (::fstat(file.get(), &st) != 0) return Fail(Error::FromErrno("stat", PartLeaf(id), errno));
  if (st.st_size > rec->offset) {
    if (::ftruncate(file.get(), rec->offset) != 0) return Fail(Error::FromErrno("truncate", PartLeaf(id), errno));
  } else if (st.st_size < rec->offset) {
    // Only the in-memory offset is lowered; the record file keeps the old value until the next
    // Checkpoint.
    rec->offset = st.st_size;
  }
  // Marked busy only after every check passes, so a failed Open holds nothing.
  busy_.insert(key);
  return std::unique_ptr<ResumableUpload>(
      new ResumableUpload(*this, key, std::move(*dir), std::move(file), std::move(*rec)));
}

Status ResumableStore::Terminate(std::string_view id) {
  if (!ValidId(id)) return Fail(NotFoundError());
  const std::string key = keyOf(id);
  std::lock_guard lock(mu_);
  if (ended_.contains(key)) return Fail(Error::Fixed(ErrUploadGone));
  if (busy_.contains(key)) return Fail(Error::Fixed(ErrUploadBusy));
  auto dir = openFolder(false);
  if (!dir) return Fail(NotFoundError());
  auto rec = ReadUploadRecord(dir->get(), id);
  // An unreadable record gives NotFound and leaves the files for SweepExpired.
  if (!rec) return Fail(NotFoundError());
  removeLocked(dir->get(), id);
  markEndedLocked(key, End::Terminated, rec->length);
  dir->Reset();
  dropFolderIfEmptyLocked();
  return {};
}

size_t ResumableStore::SweepExpired() {
  std::lock_guard lock(mu_);
  auto dir = openFolder(false);
  if (!dir) return 0;
  // closedir closes the descriptor handed to fdopendir, so a duplicate is used and dir stays open
  // for unlinkat.
  int dup = ::fcntl(dir->get(), F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return 0;
  DIR* d = ::fdopendir(dup);
  if (!d) {
    ::close(dup);
    return 0;
  }
  std::set<std::string> records, others;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The id is the text before the first dot, so "<id>.json.new" yields the id but fails the
    // RecordLeaf match and goes to others.
    std::string_view id = name.substr(0, name.find('.'));
    if (name == RecordLeaf(id) && ValidId(id)) records.emplace(id);
    else others.emplace(name);
  }
  ::closedir(d);

  size_t removed = 0;
  for (const auto& id : records) {
    const std::string key = keyOf(id);
    if (busy_.contains(key)) continue;
    auto rec = ReadUploadRecord(dir->get(), id);
    if (rec) rec->lifetime = lifetime_;
    // An unreadable record counts as expired and is marked ended with length 0.
    if (rec && !expired(*rec)) continue;
    removeLocked(dir->get(), id);
    markEndedLocked(key, End::Expired, rec ? rec->length : 0);
    ++removed;
  }
  // Anything else that belongs to no open upload: a part whose record was
  // never written, a record copy of a killed write, a stranger's file.
  for (const auto& name : others) {
    std::string_view id = std::string_view(name).substr(0, name.find('.'));
    // Files whose id has a record, or whose upload is held, are kept; removed uploads' files are
    // skipped since removeLocked already took them.
    if (records.contains(std::string(id)) || busy_.contains(keyOf(id))) continue;
    ::unlinkat(dir->get(), name.c_str(), 0);
  }
  dir->Reset();
  dropFolderIfEmptyLocked();
  return removed;
}

}  // namespace pelmor::fileops
