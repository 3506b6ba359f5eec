#pragma once
// Sends any byte range of an archive whose layout is fixed, reading file
// data straight from the share. A file's CRC-32 is known from the cache, or
// computed while its data goes out, or (when the range starts after its
// data) by reading the file. Memory stays constant: one read buffer and a
// small buffer of header bytes, whatever the size of the tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "archive/crc_cache.h"
#include "archive/zip_layout.h"
#include "common/error.h"
#include "fileops/file_manager.h"
#include "fileops/safe_open.h"
#include "net/response_writer.h"

namespace pelmor::archive {

class ArchiveSender {
 public:
  ArchiveSender(const ZipLayout& layout, const fileops::FileManager& files, CrcCache& cache, http::ResponseWriter& w);

  // Sends bytes [from, to) of the archive. Fails when an entry vanished or
  // changed since the layout was made, or when the client went away; what
  // was sent stays sent, so the answer ends short.
  Status Send(uint64_t from, uint64_t to);

 private:
  // Opens entry i and checks it is still what the layout describes.
  Result<UniqueFd> Open(size_t i);
  Result<UniqueFd> OpenOnly(size_t i);
  // Opens the next file with data before `to` ahead of its turn.
  void OpenAhead(size_t i, uint64_t to);
  Status CheckUnchanged(int fd, size_t i) const;
  Result<uint32_t> Crc(size_t i);
  Result<uint32_t> ReadCrc(int fd, size_t i);
  Status SendData(size_t i, uint64_t a, uint64_t b, bool needCrc);
  // Emits the part of `bytes` (which sits at `start` in the archive) that lies in [pos_, to).
  Status EmitSlice(std::string_view bytes, uint64_t start, uint64_t to);
  Status Emit(std::string_view bytes);
  Status Flush(bool dataFollows = false);
  void Remember(size_t i, uint32_t crc);
  FileKey KeyOf(size_t i) const;

  const ZipLayout& layout_;
  const fileops::FileManager& files_;
  CrcCache& cache_;
  http::ResponseWriter& w_;
  uint64_t pos_ = 0;
  static constexpr size_t kNone = static_cast<size_t>(-1);
  std::optional<fileops::TreeReader> reader_;  // opened with the first file
  UniqueFd next_;  // entry nextIndex_, opened ahead
  size_t nextIndex_ = kNone;
  uint64_t to_ = 0;  // the end of the range being sent
  std::string pending_;
  std::vector<char> buf_;
  std::vector<uint32_t> crc_;
  std::vector<bool> known_;
};

}  // namespace pelmor::archive
