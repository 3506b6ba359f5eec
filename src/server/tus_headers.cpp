/*
 * Parses the tus upload headers into plain values and sets the server's discovery headers.
 * Metadata and checksum parsing both rely on one strict base64 decoder and report every malformed
 * form as InvalidName. Sizes are plain non-negative decimals, returned as an optional.
 */
#include "server/tus_headers.h"

#include <sodium.h>

#include <charconv>

namespace pelmor::server::tus {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// Standard base64 with padding, nothing else (no blanks, no URL alphabet).
std::optional<std::string> DecodeBase64(std::string_view text) {
  // Padded base64 comes in groups of four characters giving at most three bytes, so "YWI=" gets a
  // 3-byte buffer and len comes back as 2. end must reach the last character, so any trailing text
  // fails.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out(text.size() / 4 * 3, '\0');
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(),
                        nullptr, &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

size_t DigestSize(std::string_view algorithm) {
  if (algorithm == "sha1") return 20;
  if (algorithm == "sha256") return 32;
  return 0;
}

}  // namespace

Result<std::map<std::string, std::string>> ParseMetadata(std::string_view header) {
  std::map<std::string, std::string> out;
  // An empty or blank header means no metadata at all, not an empty key.
  if (Trim(header).empty()) return out;
  while (true) {
    size_t comma = header.find(',');
    std::string_view pair = Trim(header.substr(0, comma));
    size_t blank = pair.find_first_of(" \t");
    std::string_view key = pair.substr(0, blank);
    // The key ends at the first blank; everything after it, trimmed, is the value.
    std::string_view value = blank == std::string_view::npos ? std::string_view{} : Trim(pair.substr(blank));
    if (key.empty()) return Fail("Upload-Metadata: empty key", ErrorKind::InvalidName);
    auto decoded = DecodeBase64(value);
    if (!decoded) return Fail("Upload-Metadata: value of " + std::string(key) + " is not base64", ErrorKind::InvalidName);
    if (!out.emplace(key, std::move(*decoded)).second)
      return Fail("Upload-Metadata: key " + std::string(key) + " repeated", ErrorKind::InvalidName);
    // A trailing comma leaves an empty last pair, which then fails as an empty key.
    if (comma == std::string_view::npos) break;
    header.remove_prefix(comma + 1);
  }
  return out;
}

Result<Checksum> ParseChecksum(std::string_view header) {
  header = Trim(header);
  size_t blank = header.find(' ');
  // Only a space separates algorithm and digest, so "sha1" followed by a tab finds no blank and
  // fails.
  if (blank == std::string_view::npos) return Fail("Upload-Checksum: no digest", ErrorKind::InvalidName);
  Checksum c{std::string(header.substr(0, blank)), {}};
  const size_t size = DigestSize(c.algorithm);
  if (size == 0) return Fail("Upload-Checksum: unsupported algorithm " + c.algorithm, ErrorKind::InvalidName);
  auto digest = DecodeBase64(Trim(header.substr(blank)));
  // The decoded length must match exactly: a sha256 digest is 44 base64 characters decoding to 32
  // bytes.
  if (!digest || digest->size() != size)
    return Fail("Upload-Checksum: malformed " + c.algorithm + " digest", ErrorKind::InvalidName);
  c.digest = std::move(*digest);
  return c;
}

std::optional<int64_t> ParseSize(std::string_view text) {
  // Longer text cannot fit int64, whose largest value has 19 digits; from_chars still reports
  // overflow for 19-digit values above that.
  if (text.empty() || text.size() > 19) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // from_chars accepts a leading minus, so "-0" would parse as 0 with v not negative; the front
  // check refuses it.
  if (ec != std::errc() || end != text.data() + text.size() || v < 0 || text.front() == '-' || text.front() == '+')
    return std::nullopt;
  return v;
}

void SetDiscoveryHeaders(http::Headers& h, int64_t maxSize) {
  h.Set("Tus-Resumable", kVersion);
  h.Set("Tus-Version", kVersion);
  h.Set("Tus-Max-Size", std::to_string(maxSize));
  h.Set("Tus-Extension", kExtensions);
  h.Set("Tus-Checksum-Algorithm", kChecksumAlgorithms);
}

}  // namespace pelmor::server::tus
