// GET /files/*filename: one regular file of the shared folder, whole or as
// one byte range, saved as an attachment or (?inline=1, for types that run
// no code) shown in place. The file is opened once, by the file manager;
// both forms go out with sendfile straight from it.

#include <optional>
#include <string>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "fileops/path_lex.h"
#include "http/content_disposition.h"
#include "http/file_serving.h"
#include "http/inline_view.h"
#include "server/server.h"
#include "server/token_manager.h"
#include "server/token_use.h"

namespace pelmor::server {
namespace {

// On every answer about a file. A file shown in place runs as a sandboxed
// document of a unique origin, never of ours, and may load nothing but
// images and media of this server; attachments carry the same in case a
// browser shows one anyway.
constexpr const char* kFilePolicy =
    "sandbox; default-src 'none'; img-src 'self'; media-src 'self'; style-src 'unsafe-inline'";

bool WantsInline(const http::Request& r) {
  const std::string v = r.Query("inline");
  return v == "1" || v == "true";
}

}  // namespace

void Server::handleDownloadFile(http::Request& r, http::ResponseWriter& rw) {
  std::string_view name = r.Param("filename");
  if (name.starts_with('/')) name.remove_prefix(1);

  std::optional<TokenUse> tokenUse;
  if (std::string token = r.Query("token"); !token.empty()) {
    if (!tokenManager_->ValidateToken(token, name)) {
      http::WriteError(rw, 401, "INVALID_TOKEN", "Invalid or expired token");
      return;
    }
    tokenUse.emplace(rw, *tokenManager_, std::move(token));
  }
  http::ResponseWriter& w = tokenUse ? static_cast<http::ResponseWriter&>(*tokenUse) : rw;

  auto file = fileManager_->OpenForDownload(name);
  if (!file) {
    const Error& e = file.error();
    if (e.kind() == ErrorKind::InvalidName || e.Is(fileops::ErrSymlinkNotAllowed))
      http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: " + e.message());
    else if (e.Is(fileops::ErrNotRegularFile))
      http::WriteError(w, 400, "INVALID_FILE_TYPE", "Not a regular file");
    else if (e.IsNotFound())
      http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found");
    else if (e.kind() == ErrorKind::Permission) {
      w.Header().Set("Content-Disposition", http::AttachmentDisposition(fileops::BaseName(name)));
      http::WriteFileError(w, e.kind());
    }
    else
      http::WriteError(w, 500, "STAT_ERROR", "Failed to stat file");
    return;
  }
  // Every answer about the file, ranges and HEAD included, carries the same
  // disposition and type: an attachment unless shown in place was asked for
  // and the detected type runs no code when shown.
  const std::string type = http::FileContentType(file->name, file->fd.get());
  const std::optional<std::string> shown = WantsInline(r) ? http::InlineContentType(type) : std::nullopt;
  w.Header().Set("Content-Disposition",
                 shown ? http::InlineDisposition(file->name) : http::AttachmentDisposition(file->name));
  w.Header().Set("Content-Security-Policy", kFilePolicy);
  http::ServeOpenFile(r.headers, w, file->fd.get(), file->st, shown ? *shown : type);
}

}  // namespace pelmor::server
