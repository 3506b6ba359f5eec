#pragma once
// What names one thumbnail: the source file's identity and version (device,
// inode, size, modification time) and the requested longer side. A changed
// file gets a new key, so stale thumbnails are never served; they age out of
// the cache instead.

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pelmor::thumbs {

struct ThumbKey {
  uint64_t dev = 0;
  uint64_t ino = 0;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  int side = 0;

  static ThumbKey Of(const struct stat& st, int side);

  // The cache file's name: fixed-width hex fields and ".webp".
  std::string FileName() const;
  // The entity tag sent to clients (quoted), derived from FileName.
  std::string ETag() const;
  // The key a cache file's name stands for; nullopt for any other name.
  static std::optional<ThumbKey> FromFileName(std::string_view name);

  bool operator==(const ThumbKey&) const = default;
};

}  // namespace pelmor::thumbs
