/*
 * Turns a file-operation error into an HTTP error answer. A symlink refusal or a symlink loop is
 * tested first and answers 400 INVALID_FILENAME. After that, the error kind picks a fixed status
 * and code. Any other kind becomes 500 with the caller's code and context text.
 */
#include "server/fileop_answers.h"

#include <string>

#include "fileops/errors.h"

namespace pelmor::server {

void WriteFileOpError(http::ResponseWriter& w, const Error& e, std::string_view code, std::string_view what) {
  if (e.Is(fileops::ErrSymlinkNotAllowed) || e.kind() == ErrorKind::Loop) {
    http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: symlink not allowed");
    return;
  }
  // Only InvalidName, Permission and the 500 fallback carry the error's own text; the other cases
  // answer fixed texts.
  switch (e.kind()) {
    case ErrorKind::InvalidName:
      http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: " + e.message());
      return;
    case ErrorKind::NotFound:
      http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found");
      return;
    case ErrorKind::Exists:
      http::WriteError(w, 409, "FILE_EXISTS", "File already exists");
      return;
    case ErrorKind::NotDir:
      http::WriteError(w, 409, "NOT_A_FOLDER", "A path component is not a folder");
      return;
    case ErrorKind::NotEmpty:
      http::WriteError(w, 409, "DIR_NOT_EMPTY", "Folder is not empty");
      return;
    case ErrorKind::IntoItself:
      http::WriteError(w, 409, "MOVE_INTO_ITSELF", "A folder cannot be moved into itself");
      return;
    case ErrorKind::Permission:
      http::WriteError(w, 403, "PERMISSION_DENIED", "Permission denied: " + e.message());
      return;
    default:
      http::WriteError(w, 500, code, std::string(what) + ": " + e.message());
  }
}

}  // namespace pelmor::server
