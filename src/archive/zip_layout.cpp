/*
 * Works out, from the entry list alone, where every byte of a stored (uncompressed) ZIP archive
 * will sit, and builds each header, descriptor, central record and end record on demand. Local
 * headers carry zero CRC and sizes, and the CRC follows the data, so all offsets and the total
 * size are fixed before any file is read. Any byte range can therefore be produced on its own.
 * ZIP64 fields appear only for sizes or header offsets of at least 0xFFFFFFFF, or when the count
 * or central directory overflows. EntryAt and CentralRecordAt map an archive offset back to an
 * entry index.
 */
#include "archive/zip_layout.h"

#include <time.h>

#include <algorithm>
#include <limits>

namespace pelmor::archive {
namespace {

constexpr uint64_t kMax32 = 0xFFFFFFFF;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMadeByUnix = (3 << 8) | 45;
constexpr size_t kLocalFixed = 30, kCentralFixed = 46, kDescriptor32 = 16, kDescriptor64 = 24;
constexpr size_t kTimeExtra = 9;          // 0x5455, length 5, flags, mtime
constexpr size_t kLocalZip64Extra = 20;   // 0x0001, length 16, two sizes
constexpr size_t kEndFixed = 22, kEnd64 = 56, kLocator64 = 20;

// Uses >= so that a size of exactly 0xFFFFFFFF also goes ZIP64, because that value is the marker
// in the 32-bit fields.
bool Big(const fileops::TreeEntry& e) { return e.size >= kMax32; }

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates).
bool IsUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    // Lead bytes 110xxxxx, 1110xxxx and 11110xxx start 2, 3 and 4 byte sequences. A stray
    // continuation byte or a byte from 0xF8 up gets 0 and fails.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return false;
    // 0x7F >> len keeps the payload bits of the lead byte: 0x1F, 0x0F and 0x07 for lengths 2, 3
    // and 4.
    uint32_t cp = len == 1 ? c : c & (0x7F >> len);
    for (size_t k = 1; k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // For example, C0 80 decodes to 0, below 0x80, and is rejected as overlong; ED A0 80 decodes
    // to 0xD800 and is rejected as a surrogate.
    if (cp < kMin[len] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    i += len;
  }
  return true;
}

// File names are bytes; only those that are UTF-8 are marked so, and the
// rest are left for readers to take in their legacy code page.
uint16_t Flags(const fileops::TreeEntry& e) {
  // Directories get no descriptor flag because they have no data and no descriptor.
  return (IsUtf8(e.name) ? kFlagUtf8 : 0) | (e.isDir ? 0 : kFlagDescriptor);
}

void U16(std::string& out, uint64_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void U32(std::string& out, uint64_t v) {
  U16(out, v & 0xFFFF);
  U16(out, (v >> 16) & 0xFFFF);
}
void U64(std::string& out, uint64_t v) {
  U32(out, v & kMax32);
  U32(out, v >> 32);
}

// The DOS date and time fields (local time, two-second steps, 1980 to 2107).
std::pair<uint16_t, uint16_t> DosTime(const timespec& t) {
  tm parts{};
  time_t sec = t.tv_sec;
  // A failed conversion or a year before 1980 gives time 0 and date (1 << 5) | 1, that is day 1 of
  // month 1 in the earliest year.
  if (::localtime_r(&sec, &parts) == nullptr || parts.tm_year < 80) return {0, (1 << 5) | 1};
  // Later years clamp to the last value the fields hold: 23:59:58 (29 two-second steps) on day 31
  // of month 12 in year offset 127.
  if (parts.tm_year > 207) return {(23 << 11) | (59 << 5) | 29, (127 << 9) | (12 << 5) | 31};
  uint16_t time = static_cast<uint16_t>((parts.tm_hour << 11) | (parts.tm_min << 5) | (parts.tm_sec / 2));
  uint16_t date = static_cast<uint16_t>(((parts.tm_year - 80) << 9) | ((parts.tm_mon + 1) << 5) | parts.tm_mday);
  return {time, date};
}

void TimeExtra(std::string& out, const timespec& t) {
  U16(out, 0x5455);
  U16(out, 5);
  out.push_back(1);  // the modification time only
  // Clamped to [0, INT32_MAX], so negative or very late times do not wrap in the 32-bit field.
  U32(out, static_cast<uint64_t>(std::clamp<int64_t>(t.tv_sec, 0, std::numeric_limits<int32_t>::max())));
}

size_t CentralZip64Len(bool big, bool farOffset) {
  if (!big && !farOffset) return 0;
  // 4 bytes of tag and length, 16 for the two sizes and 8 for the header offset; a big file at a
  // far offset needs 28.
  return 4 + (big ? 16 : 0) + (farOffset ? 8 : 0);
}

}  // namespace

ZipLayout::ZipLayout(std::vector<fileops::TreeEntry> entries) : entries_(std::move(entries)) {
  at_.resize(entries_.size());
  uint64_t pos = 0;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    at_[i].header = pos;
    // For example, a small file named "a.txt" at offset 0 has a header of 30 + 5 + 9 = 44 bytes,
    // so its data starts at 44.
    pos += kLocalFixed + e.name.size() + kTimeExtra + (Big(e) ? kLocalZip64Extra : 0);
    at_[i].data = pos;
    pos += e.size;
    at_[i].descriptor = pos;
    // A directory has no descriptor, so its descriptor offset equals the next entry's header
    // offset.
    if (!e.isDir) pos += Big(e) ? kDescriptor64 : kDescriptor32;
  }
  centralOffset_ = pos;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const auto& e = entries_[i];
    at_[i].central = pos;
    pos += kCentralFixed + e.name.size() + kTimeExtra + CentralZip64Len(Big(e), at_[i].header >= kMax32);
  }
  endOffset_ = pos;
  // Any of these forces the ZIP64 end record and locator; EndRecords recovers the decision from
  // total_.
  const bool zip64 = entries_.size() >= 0xFFFF || endOffset_ - centralOffset_ >= kMax32 || centralOffset_ >= kMax32;
  total_ = endOffset_ + kEndFixed + (zip64 ? kEnd64 + kLocator64 : 0);
}

std::string ZipLayout::LocalHeader(size_t i) const {
  const auto& e = entries_[i];
  const bool big = Big(e);
  const auto [time, date] = DosTime(e.modified);
  std::string out;
  out.reserve(kLocalFixed + e.name.size() + kTimeExtra + kLocalZip64Extra);
  U32(out, 0x04034b50);
  // Version 45 is needed whenever a ZIP64 field may be read.
  U16(out, big || at_[i].header >= kMax32 ? 45 : 20);
  U16(out, Flags(e));
  U16(out, 0);  // stored
  U16(out, time);
  U16(out, date);
  U32(out, 0);  // CRC and sizes follow the data
  // For a big file, 0xFFFFFFFF here sends readers to the ZIP64 extra and the 8-byte descriptor.
  U32(out, big ? kMax32 : 0);
  U32(out, big ? kMax32 : 0);
  U16(out, e.name.size());
  U16(out, kTimeExtra + (big ? kLocalZip64Extra : 0));
  out.append(e.name);
  if (big) {
    // Tells readers that the descriptor carries 8-byte sizes.
    U16(out, 0x0001);
    U16(out, 16);
    U64(out, 0);
    U64(out, 0);
  }
  TimeExtra(out, e.modified);
  return out;
}

std::string ZipLayout::Descriptor(size_t i, uint32_t crc) const {
  const auto& e = entries_[i];
  std::string out;
  if (e.isDir) return out;
  U32(out, 0x08074b50);
  U32(out, crc);
  if (Big(e)) {
    U64(out, e.size);
    U64(out, e.size);
  } else {
    U32(out, e.size);
    U32(out, e.size);
  }
  return out;
}

std::string ZipLayout::CentralRecord(size_t i, uint32_t crc) const {
  const auto& e = entries_[i];
  const bool big = Big(e);
  const bool far = at_[i].header >= kMax32;
  const auto [time, date] = DosTime(e.modified);
  const size_t z64 = CentralZip64Len(big, far);
  std::string out;
  out.reserve(kCentralFixed + e.name.size() + kTimeExtra + z64);
  U32(out, 0x02014b50);
  U16(out, kMadeByUnix);
  U16(out, big || far ? 45 : 20);
  U16(out, Flags(e));
  U16(out, 0);
  U16(out, time);
  U16(out, date);
  U32(out, e.isDir ? 0 : crc);
  U32(out, big ? kMax32 : e.size);
  U32(out, big ? kMax32 : e.size);
  U16(out, e.name.size());
  U16(out, kTimeExtra + z64);
  U16(out, 0);  // comment
  U16(out, 0);  // disk
  U16(out, 0);  // internal attributes
  // External attributes: the Unix mode in the high 16 bits, plus the MS-DOS directory bit 0x10.
  U32(out, (static_cast<uint64_t>(e.mode & 0xFFFF) << 16) | (e.isDir ? 0x10 : 0));
  U32(out, far ? kMax32 : at_[i].header);
  out.append(e.name);
  if (z64 != 0) {
    U16(out, 0x0001);
    U16(out, z64 - 4);
    if (big) {
      U64(out, e.size);
      U64(out, e.size);
    }
    if (far) U64(out, at_[i].header);
  }
  TimeExtra(out, e.modified);
  return out;
}

std::string ZipLayout::EndRecords() const {
  const uint64_t n = entries_.size();
  const uint64_t cdSize = endOffset_ - centralOffset_;
  const bool zip64 = total_ != endOffset_ + kEndFixed;
  std::string out;
  if (zip64) {
    U32(out, 0x06064b50);
    // The record size excludes its first 12 bytes (signature and this field): 56 - 12 = 44.
    U64(out, kEnd64 - 12);
    U16(out, kMadeByUnix);
    U16(out, 45);
    U32(out, 0);
    U32(out, 0);
    U64(out, n);
    U64(out, n);
    U64(out, cdSize);
    U64(out, centralOffset_);
    U32(out, 0x07064b50);
    U32(out, 0);
    U64(out, endOffset_);
    U32(out, 1);
  }
  U32(out, 0x06054b50);
  U16(out, 0);
  U16(out, 0);
  // Capped at 0xFFFF; in that case the ZIP64 record, present because of the constructor's test,
  // carries the real count.
  U16(out, std::min<uint64_t>(n, 0xFFFF));
  U16(out, std::min<uint64_t>(n, 0xFFFF));
  U32(out, std::min(cdSize, kMax32));
  U32(out, std::min(centralOffset_, kMax32));
  U16(out, 0);
  return out;
}

size_t ZipLayout::EntryAt(uint64_t offset) const {
  auto it = std::upper_bound(at_.begin(), at_.end(), offset,
                             [](uint64_t v, const Offsets& o) { return v < o.header; });
  // Header offsets strictly increase, since each header takes at least 30 bytes. The first header
  // past offset, minus one, is therefore the entry whose header, data or descriptor holds that
  // offset.
  return static_cast<size_t>(it - at_.begin()) - 1;
}

size_t ZipLayout::CentralRecordAt(uint64_t offset) const {
  auto it = std::upper_bound(at_.begin(), at_.end(), offset,
                             [](uint64_t v, const Offsets& o) { return v < o.central; });
  // The same search over the central record offsets; an offset at or past the end records maps to
  // the last entry.
  return static_cast<size_t>(it - at_.begin()) - 1;
}

}  // namespace pelmor::archive
