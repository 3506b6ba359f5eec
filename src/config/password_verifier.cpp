/*
 * Answers from a remembered keyed digest when the candidate matches the last accepted one;
 * otherwise it runs the slow check under the semaphore and stores the digest on success. phc_ and
 * accepted_ are shared under mutex_, while the slow check runs without the lock.
 */
#include "config/password_verifier.h"

#include <cstdint>

#include "config/password.h"

namespace pelmor::config {

// The default slow check calls SecurityConfig::VerifyPassword.
PasswordVerifier::PasswordVerifier()
    : PasswordVerifier([](const SecurityConfig& sec, std::string_view candidate) {
        return sec.VerifyPassword(candidate);
      }) {}

PasswordVerifier::PasswordVerifier(SlowCheck slowCheck) : slowCheck_(std::move(slowCheck)) {
  // Without libsodium Verify refuses everything, so the key is never used.
  if (SodiumReady()) crypto_generichash_keygen(key_.data());
}

PasswordVerifier::Digest PasswordVerifier::DigestOf(std::string_view phc, std::string_view candidate) const {
  crypto_generichash_state state;
  crypto_generichash_init(&state, key_.data(), key_.size(), crypto_generichash_BYTES);
  // The length first, so that no other split of the same bytes gives the same input.
  const uint64_t phcSize = phc.size();
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(&phcSize), sizeof phcSize);
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(phc.data()), phc.size());
  crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(candidate.data()), candidate.size());
  Digest d;
  crypto_generichash_final(&state, d.data(), d.size());
  return d;
}

bool PasswordVerifier::AnswersAtOnce(const SecurityConfig& sec, std::string_view candidate) {
  // True here because Verify returns false at once for these cases.
  if (sec.Password.empty() || !SodiumReady()) return true;
  const Digest digest = DigestOf(sec.Password, candidate);
  std::lock_guard lock(mutex_);
  return phc_ == sec.Password && accepted_ && sodium_memcmp(accepted_->data(), digest.data(), digest.size()) == 0;
}

bool PasswordVerifier::Verify(const SecurityConfig& sec, std::string_view candidate) {
  if (sec.Password.empty() || !SodiumReady()) return false;
  const Digest digest = DigestOf(sec.Password, candidate);
  {
    std::lock_guard lock(mutex_);
    // A new PHC string drops the old digest before any slow check.
    if (phc_ != sec.Password) {
      phc_ = sec.Password;
      accepted_.reset();
    } else if (accepted_ && sodium_memcmp(accepted_->data(), digest.data(), digest.size()) == 0) {
      return true;
    }
  }

  bool ok;
  {
    // Blocks while kMaxConcurrent checks run; Release returns the slot even if slowCheck_ throws.
    slots_.acquire();
    struct Release {
      std::counting_semaphore<kMaxConcurrent>& slots;
      ~Release() { slots.release(); }
    } release{slots_};
    // mutex_ is not held here, so remembered-digest hits are not delayed by slow checks.
    ok = slowCheck_(sec, candidate);
  }
  if (!ok) return false;

  std::lock_guard lock(mutex_);
  // Remember it only while the password is still the one just checked.
  if (phc_ == sec.Password) accepted_ = digest;
  return true;
}

}  // namespace pelmor::config
