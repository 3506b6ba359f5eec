// GET /api/files (one folder's listing) and DELETE /api/files/*filename
// (with recursive=true: handlers_fileops.cpp).

#include <string>

#include "fileops/file_manager.h"
#include "http/json_response.h"
#include "server/server.h"

namespace pelmor::server {

void Server::handleGetFiles(http::Request& r, http::ResponseWriter& w) {
  // The answer is written while the folder is read: no record per entry.
  std::string body;
  fileops::FileInfoListWriter list(body);
  auto ok = fileManager_->VisitFilesAt(
      r.Query("path"), [&list](std::string_view name, const struct stat& st) { list.Add(name, st); });
  if (!ok) {
    http::WriteError(w, 500, "LIST_FILES_ERROR", "Failed to list files: " + ok.error().message());
    return;
  }
  list.Finish();
  // Known before the first byte goes out: a plain length, not chunks.
  w.Header().Set("Content-Length", std::to_string(body.size()));
  http::WriteJsonText(w, 200, body);
}

void Server::handleDeleteFile(http::Request& r, http::ResponseWriter& w) {
  if (r.Query("recursive") == "true") {
    handleDeleteRecursive(r, w);
    return;
  }
  std::string_view name = r.Param("filename");
  if (name.starts_with('/')) name.remove_prefix(1);
  if (auto st = fileManager_->DeleteFile(name); !st) {
    if (st.error().IsNotFound())
      http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found");
    else
      http::WriteError(w, 500, "DELETE_ERROR", "Failed to delete file: " + st.error().message());
    return;
  }
  http::WriteJson(w, 200, nlohmann::json{{"message", "File deleted successfully"}});
}

}  // namespace pelmor::server
