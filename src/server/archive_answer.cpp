/*
 * Derives an archive answer's entity tag and date from the folder's tree, and decides from
 * If-Range whether a requested range may be served. QueryValues pulls a repeated parameter out of
 * the raw query.
 */
#include "server/archive_answer.h"

#include <sodium.h>

#include <algorithm>

#include "net/request.h"
#include "common/time_format.h"

namespace pelmor::server {
namespace {

// Little-endian bytes whatever the host order, so equal trees give the same tag on every machine.
void HashU64(crypto_generichash_state& s, uint64_t v) {
  unsigned char b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<unsigned char>(v >> (8 * i));
  crypto_generichash_update(&s, b, sizeof b);
}

}  // namespace

std::string ArchiveETag(const fileops::Tree& tree) {
  crypto_generichash_state s;
  crypto_generichash_init(&s, nullptr, 0, 16);
  HashU64(s, 1);  // the layout's version: bump when the byte layout changes
  for (const auto& e : tree.entries) {
    // The length goes first so that names "ab","c" and "a","bc" hash differently; the order of
    // entries counts too.
    HashU64(s, e.name.size());
    crypto_generichash_update(&s, reinterpret_cast<const unsigned char*>(e.name.data()), e.name.size());
    HashU64(s, e.size);
    HashU64(s, static_cast<uint64_t>(e.modified.tv_sec));
    HashU64(s, static_cast<uint64_t>(e.modified.tv_nsec));
    HashU64(s, e.ino);
    HashU64(s, e.dev);
    HashU64(s, e.mode);
  }
  // BLAKE2b with a 16-byte digest, written as 32 lower-case hex digits inside quotes.
  unsigned char out[16];
  crypto_generichash_final(&s, out, sizeof out);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string tag = "\"";
  for (unsigned char c : out) {
    tag.push_back(kHex[c >> 4]);
    tag.push_back(kHex[c & 15]);
  }
  tag.push_back('"');
  return tag;
}

time_t ArchiveLastModified(const fileops::Tree& tree) {
  time_t newest = tree.folderModified.tv_sec;
  for (const auto& e : tree.entries) newest = std::max(newest, e.modified.tv_sec);
  return newest;
}

bool IfRangeHolds(const http::Headers& request, std::string_view etag, time_t lastModified) {
  auto v = request.GetOr("If-Range");
  if (v.empty()) return true;
  // The tag always begins with a quote, so a value starting "W/" can never equal it.
  if (v.front() == '"' || v.starts_with("W/")) return v == etag;  // weak tags never match
  auto date = ParseHTTPDate(v);
  return date && *date == lastModified;
}

std::vector<std::string> QueryValues(std::string_view rawQuery, std::string_view key) {
  std::vector<std::string> out;
  size_t start = 0;
  // The <= also reads a trailing empty pair. A pair without '=' gives an empty value, and one that
  // fails to decode is skipped. For example, "a=1&a=2&b" gives "1", "2" for key a.
  while (start <= rawQuery.size()) {
    size_t amp = rawQuery.find('&', start);
    if (amp == std::string_view::npos) amp = rawQuery.size();
    std::string_view pair = rawQuery.substr(start, amp - start);
    start = amp + 1;
    size_t eq = pair.find('=');
    auto k = http::QueryUnescape(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = http::QueryUnescape(eq == std::string_view::npos ? "" : pair.substr(eq + 1));
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace pelmor::server
