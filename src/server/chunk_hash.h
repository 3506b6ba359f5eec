#pragma once
// A running digest over the bytes of one request, for Upload-Checksum.

#include <sodium.h>

#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmor::server {

class ChunkHash {
 public:
  // "sha1" or "sha256"; nullptr for anything else.
  static std::unique_ptr<ChunkHash> For(std::string_view algorithm);
  virtual ~ChunkHash() = default;
  virtual void Update(std::string_view data) = 0;
  // The raw digest; the hash is spent afterwards.
  virtual std::string Digest() = 0;
};

}  // namespace pelmor::server
