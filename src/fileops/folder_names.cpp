#include "fileops/folder_names.h"

#include <dirent.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstddef>
#include <cstring>

namespace pelmor::fileops {
namespace {

// readdir reads 32 KiB at a time; a folder of 10,000 entries then takes
// fifteen reads. Blocks that double from 32 KiB take five.
constexpr size_t kFirstBlock = 32 << 10;
constexpr size_t kLargestBlock = 1 << 20;

// The fields of a kernel directory record, read by offset: the records
// sit packed in a byte buffer.
struct Record {
  unsigned short reclen;
  unsigned char type;
  const char* name;
};
Record RecordAt(const char* p) {
  Record r;
  std::memcpy(&r.reclen, p + offsetof(dirent64, d_reclen), sizeof r.reclen);
  std::memcpy(&r.type, p + offsetof(dirent64, d_type), sizeof r.type);
  r.name = p + offsetof(dirent64, d_name);
  return r;
}

uint64_t KeyAt(const char* s, size_t size) {
  unsigned char bytes[8] = {};
  std::memcpy(bytes, s, std::min<size_t>(size, 8));
  uint64_t v;
  std::memcpy(&v, bytes, 8);
  return std::endian::native == std::endian::little ? std::byteswap(v) : v;
}

}  // namespace

int FolderNames::Read(int fd) {
  blocks_.clear();
  entries_.clear();
  size_t blockSize = kFirstBlock;
  for (;;) {
    auto block = std::make_unique_for_overwrite<char[]>(blockSize);
    ssize_t got = ::getdents64(fd, block.get(), blockSize);
    if (got < 0) return errno;
    if (got == 0) break;
    // A record takes at least 24 bytes: room for all of this block's
    // entries at once.
    entries_.reserve(entries_.size() + static_cast<size_t>(got) / 24);
    for (ssize_t off = 0; off < got;) {
      const Record r = RecordAt(block.get() + off);
      off += r.reclen;
      if (r.name[0] == '.' || r.type == DT_LNK) continue;  // also "." and ".."
      entries_.push_back({0, r.name, static_cast<uint32_t>(std::strlen(r.name))});
    }
    blocks_.push_back(std::move(block));
    blockSize = std::min(blockSize * 2, kLargestBlock);
  }
  return 0;
}

void FolderNames::Sort() {
  if (entries_.size() < 2) return;
  // Names of one folder often share a beginning ("IMG_2024…"); the keys
  // start after it, where the names differ.
  size_t common = entries_[0].size;
  for (const Entry& e : entries_) {
    common = std::min<size_t>(common, e.size);
    common = std::mismatch(e.name, e.name + common, entries_[0].name).first - e.name;
  }
  for (Entry& e : entries_) e.key = KeyAt(e.name + common, e.size - common);
  // Names hold no NUL, so a zero of the padding sorts before every byte, as
  // the end of a shorter name does. Equal keys mean both names go on past
  // the key (or are the same name).
  const size_t past = common + 8;
  std::sort(entries_.begin(), entries_.end(), [past](const Entry& a, const Entry& b) {
    if (a.key != b.key) return a.key < b.key;
    if (a.size <= past || b.size <= past) return a.size < b.size;
    return std::string_view(a.name + past, a.size - past) < std::string_view(b.name + past, b.size - past);
  });
}

}  // namespace pelmor::fileops
