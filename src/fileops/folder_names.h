#pragma once
// The names in one open folder, read with a few large directory reads and
// sorted in byte order: the first step of a listing. The names stay where
// the kernel put them (each ends in NUL, ready for fstatat); an entry here
// is a pointer, a length and a sort key.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

namespace pelmor::fileops {

class FolderNames {
 public:
  // Reads every entry of the folder open at fd, leaving out "." and "..",
  // hidden entries (a leading dot) and entries the folder marks as links.
  // Returns 0, or the errno of the failed read.
  int Read(int fd);
  // Byte order, as std::string_view compares.
  void Sort();

  size_t size() const { return entries_.size(); }
  std::string_view Name(size_t i) const { return {entries_[i].name, entries_[i].size}; }
  // The same name, NUL-terminated.
  const char* CName(size_t i) const { return entries_[i].name; }

 private:
  struct Entry {
    // The first bytes after the prefix every name shares, big-endian,
    // padded with zeros: most comparisons end with this one number.
    uint64_t key;
    const char* name;
    uint32_t size;
  };
  // Kernel records, in blocks that never move once filled.
  std::vector<std::unique_ptr<char[]>> blocks_;
  std::vector<Entry> entries_;
};

}  // namespace pelmor::fileops
