#pragma once
// The target folder of an upload (multipart or resumable): how a client
// names it and how a refused folder is answered.

#include <string>
#include <string_view>

#include "common/error.h"
#include "http/answers.h"

namespace pelmor::server {

// The folder below the share; slashes at either end are dropped, and ""
// is the top folder.
std::string TrimSlashes(std::string_view folder);

// 400 INVALID_PATH (a name the rules refuse, or a link), 404
// FOLDER_NOT_FOUND, 400 NOT_A_FOLDER; anything else 500 SAVE_FILE_ERROR.
void WriteFolderError(http::ResponseWriter& w, const Error& e);

}  // namespace pelmor::server
