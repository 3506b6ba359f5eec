#pragma once
// Checks request passwords against the configured hash without paying for
// Argon2id on every request. The password last accepted is remembered only
// as a keyed hash (libsodium generichash under a random key made for this
// process) of the PHC string and the password together, and forgotten as
// soon as the configured PHC string changes. Only the one right password can
// match a PHC string, so one remembered digest is all a cache could hold.
// At most kMaxConcurrent Argon2id verifications run at once, so a burst of
// wrong passwords cannot exhaust memory (each one costs tens of MiB); the
// others wait their turn.

#include <array>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <semaphore>
#include <string>
#include <string_view>

#include <sodium.h>

#include "config/config.h"

namespace pelmor::config {

class PasswordVerifier {
 public:
  static constexpr ptrdiff_t kMaxConcurrent = 2;
  // The slow check; SecurityConfig::VerifyPassword unless a test replaces it.
  using SlowCheck = std::function<bool(const SecurityConfig&, std::string_view)>;

  PasswordVerifier();
  explicit PasswordVerifier(SlowCheck slowCheck);

  // Same answer as sec.VerifyPassword(candidate); thread-safe.
  bool Verify(const SecurityConfig& sec, std::string_view candidate);
  // Whether Verify would answer at once, without Argon2id: no password is
  // set, or the candidate is the one last accepted.
  bool AnswersAtOnce(const SecurityConfig& sec, std::string_view candidate);

 private:
  using Digest = std::array<unsigned char, crypto_generichash_BYTES>;
  Digest DigestOf(std::string_view phc, std::string_view candidate) const;

  SlowCheck slowCheck_;
  std::array<unsigned char, crypto_generichash_KEYBYTES> key_{};
  std::counting_semaphore<kMaxConcurrent> slots_{kMaxConcurrent};

  std::mutex mutex_;  // guards the two below
  std::string phc_;   // the PHC string accepted_ belongs to
  std::optional<Digest> accepted_;
};

}  // namespace pelmor::config
