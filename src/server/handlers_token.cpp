// GET /api/download-token: a single-use token for a plain download link,
// of a file (?filename=) or of a folder's archive (the folder's name the
// same way, or ?folder= with an empty value for the whole share).

#include "fileops/file_manager.h"
#include "http/json_response.h"
#include "server/server.h"
#include "server/token_manager.h"

namespace pelmor::server {

void Server::handleDownloadToken(http::Request& r, http::ResponseWriter& w) {
  std::string filename = r.Query("filename");
  const auto folder = r.QueryValue("folder");
  if (filename.empty() && folder) {
    filename = *folder;  // "" stands for the whole share
  } else if (filename.empty()) {
    http::WriteError(w, 400, "MISSING_FILENAME", "filename is required");
    return;
  }
  // Only the name checks matter here; the file need not exist.
  if (auto path = fileManager_->GetFilePath(filename); !filename.empty() && !path) {
    http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: " + path.error().message());
    return;
  }
  auto token = tokenManager_->GenerateToken(filename);
  if (!token) {
    http::WriteError(w, 500, "TOKEN_ERROR", "Failed to generate token");
    return;
  }
  // expires_in is fixed: the server's tokens always live 300 seconds.
  http::WriteJson(w, 200, nlohmann::ordered_json{{"expires_in", 300}, {"token", token->Token}});
}

}  // namespace pelmor::server
