/*
 * Reads a settings body in 16 KiB chunks, parses its first JSON value and returns it as an object;
 * TruncateNumber turns JSON numbers into stored integers.
 */
#include "server/settings_body.h"

#include <cmath>
#include <limits>
#include <sstream>
#include <string>

namespace pelmor::server {
namespace {

constexpr size_t kMaxSettingsBody = 1 << 20;

}  // namespace

int64_t TruncateNumber(const nlohmann::json& v) {
  double d = v.get<double>();
  // The negated test also catches NaN, so -2.7 gives -2, while NaN or 1e19 gives the minimum.
  if (!(d > -9223372036854775808.0 && d < 9223372036854775808.0)) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(std::trunc(d));
}

std::optional<nlohmann::json> DecodeBody(http::Request& r) {
  std::string body;
  char buf[16 * 1024];
  for (;;) {
    auto n = r.body->Read(buf);
    if (!n) return std::nullopt;
    if (*n == 0) break;
    body.append(buf, *n);
    // Checked after each append, so exactly the limit passes and one byte more fails.
    if (body.size() > kMaxSettingsBody) return std::nullopt;
  }
  nlohmann::json value;
  try {
    std::istringstream in(body);
    in >> value;  // reads the first value only
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (value.is_null()) return nlohmann::json::object();
  if (!value.is_object()) return std::nullopt;
  return value;
}

}  // namespace pelmor::server
