// GET /files/*filename: one regular file of the shared folder, whole or as
// one byte range. Both go out with sendfile straight from the open file.

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>

#include "fileops/file_manager.h"
#include "fileops/path_lex.h"
#include "fileops/safe_open.h"
#include "http/byte_range.h"
#include "http/content_disposition.h"
#include "http/file_serving.h"
#include "http/sniff.h"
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

// One byte range of the named file, whose size the caller has just read.
// No conditional header is looked at here, and no Content-Disposition or
// Last-Modified is sent.
void handleRangeRequest(http::ResponseWriter& w, const fileops::FileManager& files, std::string_view name,
                        int64_t size, std::string_view rangeHeader) {
  auto ranges = http::parseRange(rangeHeader, size);
  if (!ranges || ranges->empty()) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    http::WriteError(w, 416, "INVALID_RANGE", "Invalid range");
    return;
  }
  if (ranges->size() > 1) {
    http::WriteError(w, 416, "MULTIPLE_RANGES", "Multiple ranges not supported");
    return;
  }
  const http::rangeSpec range = ranges->front();

  auto opened = files.OpenForRead(name);
  if (!opened) {
    http::WriteError(w, 500, "OPEN_FILE_ERROR", "Failed to open file");
    return;
  }
  fileops::UniqueFd fd(*opened);
  if (::lseek(fd.get(), range.start, SEEK_SET) < 0) {
    http::WriteError(w, 500, "SEEK_ERROR", "Failed to seek file");
    return;
  }

  const int64_t count = range.end - range.start + 1;
  http::Headers& h = w.Header();
  h.Set("Content-Range",
        "bytes " + std::to_string(range.start) + "-" + std::to_string(range.end) + "/" + std::to_string(size));
  h.Set("Content-Length", std::to_string(count));
  h.Set("Accept-Ranges", "bytes");
  // The connection layer sniffs only buffered bodies; a sent file is labelled
  // here the same way, from the first bytes of the range.
  char head[http::kSniffLen];
  ssize_t n;
  do n = ::pread(fd.get(), head, static_cast<size_t>(std::min<int64_t>(count, sizeof head)), range.start);
  while (n < 0 && errno == EINTR);
  if (n < 0) {
    w.WriteHeader(206);  // the announced body cannot follow; the connection closes
    return;
  }
  h.Set("Content-Type", http::DetectContentType(std::string_view(head, static_cast<size_t>(n))));
  w.WriteHeader(206);
  (void)w.SendFile(fd.get(), range.start, count);
}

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

  auto path = fileManager_->GetFilePath(name);
  if (!path) {
    http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: " + path.error().message());
    return;
  }
  struct stat st;
  if (::stat(path->c_str(), &st) != 0) {
    if (errno == ENOENT)
      http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found");
    else
      http::WriteError(w, 500, "STAT_ERROR", "Failed to stat file");
    return;
  }
  if (!S_ISREG(st.st_mode)) {
    http::WriteError(w, 400, "INVALID_FILE_TYPE", "Not a regular file");
    return;
  }

  if (auto range = r.headers.GetOr("Range"); !range.empty()) {
    handleRangeRequest(w, *fileManager_, name, st.st_size, range);
    return;
  }

  const std::string leaf = fileops::BaseName(name);
  w.Header().Set("Content-Disposition", http::AttachmentDisposition(leaf));
  w.Header().Set("Accept-Ranges", "bytes");
  auto opened = fileManager_->OpenForRead(name);
  if (!opened) {
    http::WriteFileError(w, opened.error().kind());
    return;
  }
  fileops::UniqueFd fd(*opened);
  // The open file's own status: size and time belong to what is sent.
  struct stat fst;
  if (::fstat(fd.get(), &fst) != 0) {
    http::WriteFileError(w, Error::KindOf(errno));
    return;
  }
  if (!S_ISREG(fst.st_mode)) {  // replaced by something else since the check above
    http::WriteError(w, 400, "INVALID_FILE_TYPE", "Not a regular file");
    return;
  }
  http::ServeOpenFile(r.headers, w, leaf, fd.get(), fst);
}

}  // namespace pelmor::server
