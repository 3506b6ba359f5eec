#include "archive/archive_sender.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pelmor::archive {
namespace {

constexpr size_t kReadChunk = 256 * 1024;
constexpr size_t kPendingLimit = 256 * 1024;
// The first bytes leave early (the answer's head goes with them), so a large
// tree of small files starts arriving at once.
constexpr size_t kFirstFlush = 16 * 1024;
// Files up to this size travel in the header buffer: fewer, larger writes
// for trees of many small files.
constexpr uint64_t kInlineFile = 64 * 1024;
// How much of the next file is asked for ahead: enough for the kernel's own
// read-ahead to take over once sendfile reaches it.
constexpr uint64_t kReadAhead = 4 << 20;

Error Changed(const fileops::TreeEntry& e) { return Error("archive entry changed while sending: " + e.rel); }

}  // namespace

ArchiveSender::ArchiveSender(const ZipLayout& layout, const fileops::FileManager& files, CrcCache& cache,
                             http::ResponseWriter& w)
    : layout_(layout), files_(files), cache_(cache), w_(w), crc_(layout.size()), known_(layout.size()) {}

FileKey ArchiveSender::KeyOf(size_t i) const {
  const auto& e = layout_.entries()[i];
  return {e.dev, e.ino, e.size, e.modified.tv_sec, e.modified.tv_nsec};
}

void ArchiveSender::Remember(size_t i, uint32_t crc) {
  crc_[i] = crc;
  known_[i] = true;
  cache_.Put(KeyOf(i), crc);
}

Status ArchiveSender::CheckUnchanged(int fd, size_t i) const {
  const auto& e = layout_.entries()[i];
  struct stat st;
  if (::fstat(fd, &st) != 0) return Fail(Error::FromErrno("stat", e.rel, errno));
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) != e.size || st.st_ino != e.ino ||
      st.st_dev != e.dev || st.st_mtim.tv_sec != e.modified.tv_sec || st.st_mtim.tv_nsec != e.modified.tv_nsec)
    return Fail(Changed(e));
  return {};
}

Result<UniqueFd> ArchiveSender::OpenOnly(size_t i) {
  if (!reader_) {
    auto reader = files_.OpenTreeReader();
    if (!reader) return Fail(reader.error());
    reader_.emplace(std::move(*reader));
  }
  return reader_->Open(layout_.entries()[i].rel);
}

Result<UniqueFd> ArchiveSender::Open(size_t i) {
  UniqueFd fd;
  if (nextIndex_ == i) {
    fd = std::move(next_);
    nextIndex_ = kNone;
  } else {
    auto opened = OpenOnly(i);
    if (!opened) return Fail(opened.error());
    fd = std::move(*opened);
  }
  // A file opened ahead is checked now, when its bytes are about to go.
  if (auto ok = CheckUnchanged(fd.get(), i); !ok) return Fail(ok.error());
  return fd;
}

void ArchiveSender::OpenAhead(size_t i, uint64_t to) {
  const auto& entries = layout_.entries();
  size_t j = i + 1;
  while (j < entries.size() && (entries[j].isDir || entries[j].size == 0)) ++j;
  if (j >= entries.size() || j == nextIndex_ || layout_.DataOffset(j) >= to) return;
  auto fd = OpenOnly(j);
  if (!fd) return;  // Open tells when the file's turn comes
  // The disk starts on the next file's first bytes while this one is sent.
  ::posix_fadvise(fd->get(), 0, static_cast<off_t>(std::min(entries[j].size, kReadAhead)), POSIX_FADV_WILLNEED);
  next_ = std::move(*fd);
  nextIndex_ = j;
}

Result<uint32_t> ArchiveSender::ReadCrc(int fd, size_t i) {
  const auto& e = layout_.entries()[i];
  buf_.resize(kReadChunk);
  uint32_t crc = 0;
  for (uint64_t off = 0; off < e.size;) {
    ssize_t n = ::pread(fd, buf_.data(), std::min<uint64_t>(buf_.size(), e.size - off), static_cast<off_t>(off));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("read", e.rel, errno));
    if (n == 0) return Fail(Changed(e));  // shrank
    crc = UpdateCrc32(crc, std::span<const char>(buf_.data(), static_cast<size_t>(n)));
    off += static_cast<uint64_t>(n);
  }
  if (auto ok = CheckUnchanged(fd, i); !ok) return Fail(ok.error());
  Remember(i, crc);
  return crc;
}

Result<uint32_t> ArchiveSender::Crc(size_t i) {
  if (layout_.entries()[i].isDir) return 0u;
  if (known_[i]) return crc_[i];
  if (auto cached = cache_.Get(KeyOf(i))) {
    crc_[i] = *cached;
    known_[i] = true;
    return *cached;
  }
  auto fd = Open(i);
  if (!fd) return Fail(fd.error());
  return ReadCrc(fd->get(), i);
}

Status ArchiveSender::Flush(bool dataFollows) {
  if (pending_.empty()) return {};
  // Before a file's data the headers wait in the socket for its first bytes.
  auto st = dataFollows ? w_.WriteMore(pending_) : w_.Write(pending_);
  pending_.clear();
  return st;
}

Status ArchiveSender::Emit(std::string_view bytes) {
  pending_.append(bytes);
  pos_ += bytes.size();
  if (pending_.size() >= (w_.BodyBytes() == 0 ? kFirstFlush : kPendingLimit)) return Flush();
  return {};
}

Status ArchiveSender::EmitSlice(std::string_view bytes, uint64_t start, uint64_t to) {
  const uint64_t end = start + bytes.size();
  if (pos_ < start || pos_ >= end || pos_ >= to) return {};
  const uint64_t stop = std::min(end, to);
  return Emit(bytes.substr(pos_ - start, stop - pos_));
}

// Sends [a, b) of entry i's data (offsets within the file). needCrc: the
// range goes on past the data, so its descriptor needs the CRC.
Status ArchiveSender::SendData(size_t i, uint64_t a, uint64_t b, bool needCrc) {
  const auto& e = layout_.entries()[i];
  auto opened = Open(i);
  if (!opened) return Fail(opened.error());
  const int fd = opened->get();

  bool whole = a == 0 && b == e.size;
  if (!known_[i]) {
    if (auto cached = cache_.Get(KeyOf(i))) {
      crc_[i] = *cached;
      known_[i] = true;
    }
  }
  if (!known_[i] && !whole && needCrc) {
    auto crc = ReadCrc(fd, i);
    if (!crc) return Fail(crc.error());
  }
  const bool computeHere = !known_[i] && whole;

  if (whole && e.size <= kInlineFile) {
    // Small: read into the header buffer (checksummed there when needed),
    // so a tree of small files goes out in large writes.
    buf_.resize(kReadChunk);
    uint32_t crc = 0;
    for (uint64_t off = 0; off < e.size;) {
      ssize_t n = ::pread(fd, buf_.data(), e.size - off, static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("read", e.rel, errno));
      if (n == 0) return Fail(Changed(e));
      if (computeHere) crc = UpdateCrc32(crc, std::span<const char>(buf_.data(), static_cast<size_t>(n)));
      if (auto st = Emit(std::string_view(buf_.data(), static_cast<size_t>(n))); !st) return st;
      off += static_cast<uint64_t>(n);
    }
    if (auto ok = CheckUnchanged(fd, i); !ok) return ok;
    if (computeHere) Remember(i, crc);
    return {};
  }

  OpenAhead(i, to_);
  if (auto st = Flush(true); !st) return st;
  if (computeHere) {
    // The CRC needs the bytes in hand, so they are read once and written
    // from the same buffer. Measured against pread for the CRC plus
    // sendfile from the page cache: the plain read and write was about 1.5
    // times as fast, as the second pass over the page cache costs more than
    // the copy from a buffer still in the CPU's cache. Once the CRC is known
    // (a repeat, a resumed or a parallel download) the data goes by sendfile.
    buf_.resize(kReadChunk);
    uint32_t crc = 0;
    for (uint64_t off = 0; off < e.size;) {
      ssize_t n = ::pread(fd, buf_.data(), std::min<uint64_t>(buf_.size(), e.size - off), static_cast<off_t>(off));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Fail(Error::FromErrno("read", e.rel, errno));
      if (n == 0) return Fail(Changed(e));
      crc = UpdateCrc32(crc, std::span<const char>(buf_.data(), static_cast<size_t>(n)));
      if (auto st = w_.Write(std::string_view(buf_.data(), static_cast<size_t>(n))); !st) return st;
      off += static_cast<uint64_t>(n);
      pos_ += static_cast<uint64_t>(n);
    }
    if (auto ok = CheckUnchanged(fd, i); !ok) return ok;
    Remember(i, crc);
    return {};
  }
  if (b > a) {
    if (auto st = w_.SendFile(fd, static_cast<int64_t>(a), static_cast<int64_t>(b - a)); !st) return st;
    pos_ += b - a;
  }
  // What went out must still be what the layout (and a known CRC) describes.
  return CheckUnchanged(fd, i);
}

Status ArchiveSender::Send(uint64_t from, uint64_t to) {
  to = std::min(to, layout_.TotalSize());
  to_ = to;
  pos_ = from;
  const size_t n = layout_.size();
  if (pos_ < to && pos_ < layout_.CentralOffset()) {
    for (size_t i = layout_.EntryAt(pos_); i < n && pos_ < to && pos_ < layout_.CentralOffset(); ++i) {
      const auto& e = layout_.entries()[i];
      if (auto st = EmitSlice(layout_.LocalHeader(i), layout_.HeaderOffset(i), to); !st) return st;
      if (e.isDir || pos_ >= to) continue;
      const uint64_t d0 = layout_.DataOffset(i), d1 = layout_.DescriptorOffset(i);
      if (pos_ >= d0 && pos_ < d1) {
        const uint64_t stop = std::min(d1, to);
        if (auto st = SendData(i, pos_ - d0, stop - d0, to > d1); !st) return st;
      }
      if (pos_ >= to) continue;
      auto crc = Crc(i);
      if (!crc) return Fail(crc.error());
      if (auto st = EmitSlice(layout_.Descriptor(i, *crc), d1, to); !st) return st;
    }
  }
  if (pos_ < to && pos_ < layout_.EndOffset()) {
    for (size_t i = layout_.CentralRecordAt(pos_); i < n && pos_ < to; ++i) {
      auto crc = Crc(i);
      if (!crc) return Fail(crc.error());
      if (auto st = EmitSlice(layout_.CentralRecord(i, *crc), layout_.CentralRecordOffset(i), to); !st) return st;
    }
  }
  if (pos_ < to) {
    if (auto st = EmitSlice(layout_.EndRecords(), layout_.EndOffset(), to); !st) return st;
  }
  return Flush();
}

}  // namespace pelmor::archive
