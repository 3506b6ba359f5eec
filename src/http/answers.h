#pragma once
// The plain answers every handler gives: a body of a type, text, and the
// error body {"error_code":...,"message":...}.

#include <string_view>

#include "net/response_writer.h"

namespace pelmor::http {

void WriteBody(ResponseWriter& w, int status, std::string_view contentType, std::string_view body);
void WriteText(ResponseWriter& w, int status, std::string_view text);  // text/plain; charset=utf-8
void WriteError(ResponseWriter& w, int status, std::string_view code, std::string_view message);

}  // namespace pelmor::http
