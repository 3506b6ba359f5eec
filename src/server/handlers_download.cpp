// GET /files/*filename: one regular file of the shared folder, whole or as
// one byte range. The file is opened once, by the file manager; both forms
// go out with sendfile straight from it.

#include <optional>
#include <string>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "fileops/path_lex.h"
#include "http/content_disposition.h"
#include "http/file_serving.h"
#include "server/server.h"
#include "server/token_manager.h"

namespace pelmor::server {
namespace {

// Forgets an accepted token when the handler returns, whatever it answered,
// or earlier through Revoke. Forgetting twice does no harm.
class TokenRevoker {
 public:
  TokenRevoker(TokenManager& tokens, std::string token) : tokens_(tokens), token_(std::move(token)) {}
  TokenRevoker(const TokenRevoker&) = delete;
  TokenRevoker& operator=(const TokenRevoker&) = delete;
  ~TokenRevoker() { Revoke(); }
  void Revoke() { tokens_.RevokeToken(token_); }

 private:
  TokenManager& tokens_;
  std::string token_;
};

// Passes everything through, but forgets the token just before the last
// byte of a sent file leaves. Buffered answers reach the client only after
// the handler returned, by which time the token is gone; a sent file would
// otherwise be complete at the client a moment before the handler returns,
// and a quick second request could still use the token. Requests that come
// while the transfer runs are still served.
class RevokeBeforeLastByte : public http::ResponseWriter {
 public:
  RevokeBeforeLastByte(http::ResponseWriter& w, TokenRevoker& revoker) : w_(w), revoker_(revoker) {}

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override { return w_.Write(data); }
  Status SendFile(int fd, int64_t offset, int64_t count) override {
    if (count > 1) {
      if (auto st = w_.SendFile(fd, offset, count - 1); !st) return st;
      offset += count - 1;
      count = 1;
    }
    revoker_.Revoke();
    return w_.SendFile(fd, offset, count);
  }
  bool Started() const override { return w_.Started(); }
  int StatusCode() const override { return w_.StatusCode(); }
  int64_t BodyBytes() const override { return w_.BodyBytes(); }

 private:
  http::ResponseWriter& w_;
  TokenRevoker& revoker_;
};

}  // namespace

void Server::handleDownloadFile(http::Request& r, http::ResponseWriter& rw) {
  std::string_view name = r.Param("filename");
  if (name.starts_with('/')) name.remove_prefix(1);

  std::optional<TokenRevoker> revoker;
  std::optional<RevokeBeforeLastByte> guarded;
  if (std::string token = r.Query("token"); !token.empty()) {
    if (!tokenManager_->ValidateToken(token, name)) {
      http::WriteError(rw, 401, "INVALID_TOKEN", "Invalid or expired token");
      return;
    }
    revoker.emplace(*tokenManager_, std::move(token));
    guarded.emplace(rw, *revoker);
  }
  http::ResponseWriter& w = guarded ? static_cast<http::ResponseWriter&>(*guarded) : rw;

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
  // Every answer about the file, ranges included, names it as an attachment,
  // so no uploaded page is ever shown as a page of this origin.
  w.Header().Set("Content-Disposition", http::AttachmentDisposition(file->name));
  http::ServeOpenFile(r.headers, w, file->fd.get(), file->st, file->contentType);
}

}  // namespace pelmor::server
