/*
 * Builds a thumbnail key from a file's stat data and a requested side, spells it as a fixed-width
 * cache file name, hashes that name into a quoted entity tag, and parses such a name back,
 * accepting only names FileName itself would write.
 */
#include "thumbs/thumb_key.h"

#include <charconv>
#include <cstdio>

namespace pelmor::thumbs {

namespace {
constexpr std::string_view kSuffix = ".webp";
}

ThumbKey ThumbKey::Of(const struct stat& st, int side) {
  ThumbKey k;
  k.dev = static_cast<uint64_t>(st.st_dev);
  k.ino = static_cast<uint64_t>(st.st_ino);
  k.size = static_cast<int64_t>(st.st_size);
  // Nanoseconds since the epoch: tv_sec 2 and tv_nsec 5 give 2000000005.
  k.mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  k.side = side;
  return k;
}

std::string ThumbKey::FileName() const {
  char buf[128];
  // Each field is exactly 16 hex digits; a negative size or mtime prints as its two's-complement
  // bits, which FromFileName casts back.
  std::snprintf(buf, sizeof buf, "%016llx-%016llx-%016llx-%016llx-%d",
                static_cast<unsigned long long>(dev), static_cast<unsigned long long>(ino),
                static_cast<unsigned long long>(size), static_cast<unsigned long long>(mtimeNs), side);
  return std::string(buf) + std::string(kSuffix);
}

std::string ThumbKey::ETag() const {
  // A digest of the name rather than the name: clients need not learn
  // device and inode numbers. FNV-1a, stable across restarts.
  uint64_t h = 0xcbf29ce484222325ULL;
  for (unsigned char c : FileName()) h = (h ^ c) * 0x100000001b3ULL;
  char buf[24];
  std::snprintf(buf, sizeof buf, "\"%016llx\"", static_cast<unsigned long long>(h));
  return buf;
}

std::optional<ThumbKey> ThumbKey::FromFileName(std::string_view name) {
  const std::string_view whole = name;
  if (!name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  uint64_t f[4];
  for (auto& v : f) {
    // Each of the four fields must be 16 characters followed by a dash.
    if (name.size() < 17 || name[16] != '-') return std::nullopt;
    auto [p, ec] = std::from_chars(name.data(), name.data() + 16, v, 16);
    if (ec != std::errc() || p != name.data() + 16) return std::nullopt;
    name.remove_prefix(17);
  }
  int side = 0;
  auto [p, ec] = std::from_chars(name.data(), name.data() + name.size(), side);
  // The side must use up the rest of the name and be positive.
  if (ec != std::errc() || p != name.data() + name.size() || side <= 0) return std::nullopt;
  ThumbKey k{f[0], f[1], static_cast<int64_t>(f[2]), static_cast<int64_t>(f[3]), side};
  // Rejects other spellings that still parse, such as uppercase hex or a side written "007".
  if (k.FileName() != whole) return std::nullopt;  // only the one spelling we write
  return k;
}

}  // namespace pelmor::thumbs
