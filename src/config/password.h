#pragma once
// Argon2id password hashes in PHC string form, through libsodium.

#include <string>
#include <string_view>

#include "common/error.h"

namespace pelmor::config {

// Initialises libsodium once for the process (safe from any thread);
// false when the library cannot be used.
bool SodiumReady();

// Whether s is an Argon2id PHC string that libsodium can verify against.
bool IsArgon2idPhc(std::string_view s);

// An Argon2id PHC string of plain with a fresh random salt and at least the
// library's interactive costs.
Result<std::string> HashPassword(std::string_view plain);

}  // namespace pelmor::config
