#pragma once
// The error answers of the tree operations (mkdir, move, recursive delete):
// one code per kind of failure, so a client tells them apart without
// reading texts.

#include <string_view>

#include "common/error.h"
#include "http/answers.h"

namespace pelmor::server {

// 400 INVALID_FILENAME, 404 FILE_NOT_FOUND, 409 FILE_EXISTS / NOT_A_FOLDER /
// DIR_NOT_EMPTY / MOVE_INTO_ITSELF, 403 PERMISSION_DENIED; anything else
// 500 with `code` and "<what>: <error text>".
void WriteFileOpError(http::ResponseWriter& w, const Error& e, std::string_view code, std::string_view what);

}  // namespace pelmor::server
