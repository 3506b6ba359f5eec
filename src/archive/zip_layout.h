#pragma once
// The byte layout of a stored (uncompressed) ZIP of a tree, fixed by the
// entries alone: every offset and the total length are known before a byte
// is sent, which is what lets an archive answer carry Content-Length and
// serve byte ranges.
//
// Each file is [local header][data][data descriptor]; each folder is a local
// header alone. The CRC-32 of a file goes into its data descriptor (flag
// bit 3) and the central directory, so the stream can begin before any data
// is read. ZIP64 fields appear only where a size, an offset or the entry
// count needs them. Names are UTF-8 (flag bit 11) and carry the
// modification time in an extended-timestamp field as well as in DOS form.

#include <cstdint>
#include <string>
#include <vector>

#include "fileops/tree_entry.h"

namespace pelmor::archive {

class ZipLayout {
 public:
  // The entries in archive order. DOS times are in this process's local time.
  explicit ZipLayout(std::vector<fileops::TreeEntry> entries);

  const std::vector<fileops::TreeEntry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }
  uint64_t TotalSize() const { return total_; }

  // Where the pieces of entry i begin; a folder's data and descriptor are empty.
  uint64_t HeaderOffset(size_t i) const { return at_[i].header; }
  uint64_t DataOffset(size_t i) const { return at_[i].data; }
  uint64_t DescriptorOffset(size_t i) const { return at_[i].descriptor; }
  uint64_t EntryEnd(size_t i) const { return i + 1 < at_.size() ? at_[i + 1].header : centralOffset_; }
  uint64_t CentralOffset() const { return centralOffset_; }
  uint64_t CentralRecordOffset(size_t i) const { return at_[i].central; }
  uint64_t EndOffset() const { return endOffset_; }

  std::string LocalHeader(size_t i) const;
  std::string Descriptor(size_t i, uint32_t crc) const;
  std::string CentralRecord(size_t i, uint32_t crc) const;
  // The end of central directory record, with the ZIP64 ones before it when needed.
  std::string EndRecords() const;

  // The entry whose local part [header, next header) holds the offset (< CentralOffset()).
  size_t EntryAt(uint64_t offset) const;
  // The central record that holds the offset (in [CentralOffset(), EndOffset())).
  size_t CentralRecordAt(uint64_t offset) const;

 private:
  struct Offsets {
    uint64_t header, data, descriptor, central;
  };
  std::vector<fileops::TreeEntry> entries_;
  std::vector<Offsets> at_;
  uint64_t centralOffset_ = 0;
  uint64_t endOffset_ = 0;
  uint64_t total_ = 0;
};

}  // namespace pelmor::archive
