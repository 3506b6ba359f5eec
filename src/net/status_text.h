#pragma once
#include <string_view>

namespace pelmor::http {
// The standard reason phrase of a status code, or "" for an unknown one.
std::string_view StatusText(int status);
// Whether an answer with this status may carry a body.
inline bool BodyAllowedForStatus(int status) {
  return !((status >= 100 && status <= 199) || status == 204 || status == 304);
}
}  // namespace pelmor::http
