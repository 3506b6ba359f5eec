#pragma once
// Reading the body of PUT /api/config.

#include <cstdint>
#include <optional>

#include <nlohmann/json.hpp>

#include "net/request.h"

namespace pelmor::server {

// The first JSON value of the body (at most 1 MiB): an object, or an empty
// object for null; nullopt for anything else or a body that cannot be read.
std::optional<nlohmann::json> DecodeBody(http::Request& r);

// A JSON number truncated toward zero, as the settings are stored. Values
// beyond the 64-bit range become the most negative integer, as the common
// hardware conversion does.
int64_t TruncateNumber(const nlohmann::json& v);

}  // namespace pelmor::server
