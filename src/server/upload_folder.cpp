/*
 * Normalises an upload's target folder name and turns a folder error into an HTTP error answer.
 * The checks run in order, so an InvalidName or symlink error answers 400 before the not-found
 * test is reached.
 */
#include "server/upload_folder.h"

#include "fileops/errors.h"
#include "http/json_response.h"

namespace pelmor::server {

std::string TrimSlashes(std::string_view folder) {
  size_t start = folder.find_first_not_of('/');
  if (start == std::string_view::npos) return {};
  size_t end = folder.find_last_not_of('/');
  // For "//a/b/", start is 2 and end is 4, giving "a/b".
  return std::string(folder.substr(start, end - start + 1));
}

void WriteFolderError(http::ResponseWriter& w, const Error& e) {
  if (e.kind() == ErrorKind::InvalidName || e.Is(fileops::ErrSymlinkNotAllowed))
    http::WriteError(w, 400, "INVALID_PATH", "Invalid path: " + e.message());
  else if (e.IsNotFound())
    http::WriteError(w, 404, "FOLDER_NOT_FOUND", "Folder not found");
  else if (e.kind() == ErrorKind::NotDir)
    http::WriteError(w, 400, "NOT_A_FOLDER", "Not a folder");
  else
    http::WriteError(w, 500, "SAVE_FILE_ERROR", "Failed to save file: " + e.message());
}

}  // namespace pelmor::server
