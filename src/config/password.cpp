#include "config/password.h"

#include <sodium.h>

#include "config/config.h"

namespace pelmor::config {

bool SodiumReady() {
  // A function-local static is initialised exactly once, even when several
  // threads arrive here together.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

bool IsArgon2idPhc(std::string_view s) {
  constexpr std::string_view prefix = crypto_pwhash_argon2id_STRPREFIX;
  if (!s.starts_with(prefix) || s.size() >= crypto_pwhash_argon2id_STRBYTES) return false;
  if (s.find('\0') != std::string_view::npos || !SodiumReady()) return false;
  // The rehash check decodes the whole string and answers -1 when it is malformed.
  const std::string text(s);
  return crypto_pwhash_argon2id_str_needs_rehash(text.c_str(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                                 crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE) != -1;
}

Result<std::string> HashPassword(std::string_view plain) {
  if (!SodiumReady()) return Fail("hash password: libsodium could not be initialised");
  char out[crypto_pwhash_argon2id_STRBYTES];
  if (crypto_pwhash_argon2id_str(out, plain.data(), plain.size(), crypto_pwhash_argon2id_OPSLIMIT_INTERACTIVE,
                                 crypto_pwhash_argon2id_MEMLIMIT_INTERACTIVE) != 0) {
    return Fail("hash password: out of memory");
  }
  return std::string(out);
}

Status SecurityConfig::SetPassword(std::string_view plain) {
  if (plain.empty()) {
    Password.clear();
    return {};
  }
  auto hash = HashPassword(plain);
  if (!hash) return Fail(hash.error());
  Password = std::move(*hash);
  return {};
}

bool SecurityConfig::VerifyPassword(std::string_view candidate) const {
  if (Password.empty() || !SodiumReady()) return false;
  // libsodium compares the recomputed hash in constant time.
  return crypto_pwhash_argon2id_str_verify(Password.c_str(), candidate.data(), candidate.size()) == 0;
}

}  // namespace pelmor::config
