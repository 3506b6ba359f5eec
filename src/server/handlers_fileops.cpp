// POST /api/mkdir, POST /api/move and the recursive form of
// DELETE /api/files/*filename.

#include "capabilities/manager.h"
#include "fileops/file_manager.h"
#include "http/json_response.h"
#include "server/fileop_answers.h"
#include "server/server.h"
#include "server/settings_body.h"

namespace pelmor::server {
namespace {

// A string member of the body, or nullptr when absent or of another type.
const std::string* StringMember(const nlohmann::json& body, const char* name) {
  // The pointer refers into body itself, so it stays valid only while the decoded body lives.
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) return nullptr;
  return &it->get_ref<const std::string&>();
}

}  // namespace

void Server::handleMkdir(http::Request& r, http::ResponseWriter& w) {
  auto cfg = config_->Get();
  // The same permission as an upload: it creates something in the share.
  if (!capabilities::Manager::canUpload(r.clientIP, *cfg)) {
    http::WriteError(w, 403, "REMOTE_UPLOAD_DISABLED", "Remote upload is not allowed");
    return;
  }
  auto body = DecodeBody(r);
  // A body that fails to decode, or a path that is missing or not a string, gives 400.
  const std::string* path = body ? StringMember(*body, "path") : nullptr;
  if (path == nullptr) {
    http::WriteError(w, 400, "INVALID_REQUEST", "Invalid request body");
    return;
  }
  // On success the created folder's info is encoded as the 201 body.
  auto info = fileManager_->MakeDir(*path);
  if (!info) {
    WriteFileOpError(w, info.error(), "MKDIR_ERROR", "Failed to create folder");
    return;
  }
  http::WriteJsonText(w, 201, fileops::EncodeFileInfo(*info));
}

void Server::handleMove(http::Request& r, http::ResponseWriter& w) {
  auto body = DecodeBody(r);
  const std::string* from = body ? StringMember(*body, "from") : nullptr;
  const std::string* to = body ? StringMember(*body, "to") : nullptr;
  // Both from and to must be strings, or nothing is moved.
  if (from == nullptr || to == nullptr) {
    http::WriteError(w, 400, "INVALID_REQUEST", "Invalid request body");
    return;
  }
  // The configured conflict policy is read at call time and decides what happens when to already
  // exists.
  auto info = fileManager_->Move(*from, *to, config_->Get()->Transfer.ConflictPolicy);
  if (!info) {
    WriteFileOpError(w, info.error(), "MOVE_ERROR", "Failed to move");
    return;
  }
  http::WriteJsonText(w, 200, fileops::EncodeFileInfo(*info));
}

void Server::handleDeleteRecursive(http::Request& r, http::ResponseWriter& w) {
  std::string_view name = r.Param("filename");
  // A leading slash is stripped, so "/a/b" and "a/b" name the same entry.
  if (name.starts_with('/')) name.remove_prefix(1);
  // RemoveAll also removes a folder's contents, unlike the plain DeleteFile path.
  if (auto st = fileManager_->RemoveAll(name); !st) {
    WriteFileOpError(w, st.error(), "DELETE_ERROR", "Failed to delete");
    return;
  }
  http::WriteJson(w, 200, nlohmann::json{{"message", "File deleted successfully"}});
}

}  // namespace pelmor::server
