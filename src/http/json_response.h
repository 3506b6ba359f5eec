#pragma once
// Answers with a JSON body (content type "application/json; charset=utf-8").

#include "common/json_writer.h"
#include "http/answers.h"

namespace pelmor::http {

inline void WriteJson(ResponseWriter& w, int status, const nlohmann::json& v) {
  WriteBody(w, status, kJsonContentType, EncodeJson(v));
}
inline void WriteJson(ResponseWriter& w, int status, const nlohmann::ordered_json& v) {
  WriteBody(w, status, kJsonContentType, EncodeJson(v));
}
// For bodies already encoded with JsonWriter.
inline void WriteJsonText(ResponseWriter& w, int status, std::string_view encoded) {
  WriteBody(w, status, kJsonContentType, encoded);
}

}  // namespace pelmor::http
