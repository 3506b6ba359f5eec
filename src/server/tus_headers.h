#pragma once
// The header forms of the resumable upload protocol (tus 1.0.0): parsing
// what clients send and the fixed values the server announces.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "net/headers.h"

namespace pelmor::server::tus {

inline constexpr std::string_view kVersion = "1.0.0";
inline constexpr std::string_view kExtensions = "creation,creation-with-upload,termination,expiration,checksum";
inline constexpr std::string_view kChecksumAlgorithms = "sha1,sha256";
inline constexpr std::string_view kOffsetContentType = "application/offset+octet-stream";
// Our own: the stored file's path below the share, percent-encoded.
inline constexpr std::string_view kFinalNameHeader = "Upload-Final-Name";

// Upload-Metadata: comma-separated "key" or "key <base64 value>" pairs.
// Keys are non-empty, free of blanks and commas, and unique; values are
// standard base64 with padding. Anything else fails with InvalidName.
Result<std::map<std::string, std::string>> ParseMetadata(std::string_view header);

// Upload-Checksum: "<algorithm> <base64 digest>". The algorithm is one of
// kChecksumAlgorithms and the digest has that algorithm's length;
// anything else fails with InvalidName.
struct Checksum {
  std::string algorithm;
  std::string digest;  // raw bytes
};
Result<Checksum> ParseChecksum(std::string_view header);

// Upload-Offset and Upload-Length: plain decimal digits, no sign, fitting
// int64; nullopt otherwise.
std::optional<int64_t> ParseSize(std::string_view text);

// The headers of an OPTIONS answer on the upload endpoints.
void SetDiscoveryHeaders(http::Headers& h, int64_t maxSize);

}  // namespace pelmor::server::tus
