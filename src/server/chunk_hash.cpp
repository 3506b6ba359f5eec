/*
 * Picks a digest by algorithm name for Upload-Checksum checks and puts two libraries behind the
 * ChunkHash interface: SHA-1 from Boost's uuid detail header and SHA-256 from libsodium. Callers
 * feed the bytes in order with Update and then call Digest once, which returns raw digest bytes.
 */
#include "server/chunk_hash.h"

#include <boost/uuid/detail/sha1.hpp>

namespace pelmor::server {
namespace {

class Sha1 final : public ChunkHash {
 public:
  void Update(std::string_view data) override { h_.process_bytes(data.data(), data.size()); }
  std::string Digest() override {
    boost::uuids::detail::sha1::digest_type words;
    h_.get_digest(words);
    std::string out;
    // Each word of the SHA-1 result is written high byte first, so the word 0x12345678 becomes the
    // bytes 12 34 56 78.
    for (unsigned w : words)
      for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>((w >> shift) & 0xff));
    return out;
  }

 private:
  boost::uuids::detail::sha1 h_;
};

class Sha256 final : public ChunkHash {
 public:
  Sha256() { crypto_hash_sha256_init(&st_); }
  void Update(std::string_view data) override {
    crypto_hash_sha256_update(&st_, reinterpret_cast<const unsigned char*>(data.data()), data.size());
  }
  std::string Digest() override {
    // The string is sized to crypto_hash_sha256_BYTES up front, and final writes the digest
    // straight into it.
    std::string out(crypto_hash_sha256_BYTES, '\0');
    crypto_hash_sha256_final(&st_, reinterpret_cast<unsigned char*>(out.data()));
    return out;
  }

 private:
  crypto_hash_sha256_state st_;
};

}  // namespace

std::unique_ptr<ChunkHash> ChunkHash::For(std::string_view algorithm) {
  if (algorithm == "sha1") return std::make_unique<Sha1>();
  if (algorithm == "sha256") return std::make_unique<Sha256>();
  // Names are matched exactly, so "SHA256" or "sha-256" gets nullptr.
  return nullptr;
}

}  // namespace pelmor::server
