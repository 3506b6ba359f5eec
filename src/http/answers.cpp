/*
 * Writes the answers handlers share: Content-Type, then status, then any body; WriteError builds
 * an object with error_code and message through JsonWriter.
 */
#include "http/answers.h"

#include "common/json_writer.h"

namespace pelmor::http {

void WriteBody(ResponseWriter& w, int status, std::string_view contentType, std::string_view body) {
  // Set before WriteHeader, as headers go out with the status.
  w.Header().Set("Content-Type", contentType);
  w.WriteHeader(status);
  // An empty body writes nothing after the head; a failed write is ignored.
  if (!body.empty()) (void)w.WriteAll(body);
}

void WriteText(ResponseWriter& w, int status, std::string_view text) {
  WriteBody(w, status, "text/plain; charset=utf-8", text);
}

void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message) {
  std::string body;
  body.reserve(48 + code.size() + message.size());
  JsonWriter j(body);
  j.BeginObject();
  j.Key("error_code");
  j.String(code);
  j.Key("message");
  j.String(message);
  j.EndObject();
  WriteBody(w, status, kJsonContentType, body);
}

}  // namespace pelmor::http
