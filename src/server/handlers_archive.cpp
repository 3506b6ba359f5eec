// GET /api/archive?path=FOLDER[&name=A&name=B…]: a stored ZIP of a folder,
// or of some of its entries, with a length known up front, so that it
// resumes and splits into ranges like any file.

#include <optional>

#include "archive/archive_sender.h"
#include "archive/zip_layout.h"
#include "fileops/file_manager.h"
#include "http/byte_range.h"
#include "http/content_disposition.h"
#include "common/time_format.h"
#include "server/archive_answer.h"
#include "server/fileop_answers.h"
#include "server/server.h"
#include "server/token_manager.h"

namespace pelmor::server {
namespace {

// Forgets the download token just before the last byte of the body leaves,
// as file downloads do: the token buys one complete download, and a
// request that comes while the transfer runs is still served.
class SpendTokenAtEnd : public http::ResponseWriter {
 public:
  SpendTokenAtEnd(http::ResponseWriter& w, TokenManager& tokens, std::string token, uint64_t bodyLength)
      : w_(w), tokens_(tokens), token_(std::move(token)), left_(bodyLength) {}
  ~SpendTokenAtEnd() override { tokens_.RevokeToken(token_); }

  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override { w_.WriteHeader(status); }
  Status Write(std::string_view data) override {
    if (data.size() >= left_ && !data.empty()) {
      if (auto st = Pass(data.substr(0, data.size() - 1)); !st) return st;
      tokens_.RevokeToken(token_);
      data.remove_prefix(data.size() - 1);
    }
    return Pass(data);
  }
  Status WriteMore(std::string_view data) override {
    if (data.size() >= left_) return Write(data);  // holds the last byte: no more follows
    left_ -= data.size();
    return w_.WriteMore(data);
  }
  Status SendFile(int fd, int64_t offset, int64_t count) override {
    if (count > 0 && static_cast<uint64_t>(count) >= left_) {
      if (count > 1) {
        if (auto st = w_.SendFile(fd, offset, count - 1); !st) return st;
        left_ -= std::min<uint64_t>(left_, count - 1);
        offset += count - 1;
        count = 1;
      }
      tokens_.RevokeToken(token_);
    }
    left_ -= std::min<uint64_t>(left_, count);
    return w_.SendFile(fd, offset, count);
  }
  bool Started() const override { return w_.Started(); }
  int StatusCode() const override { return w_.StatusCode(); }
  int64_t BodyBytes() const override { return w_.BodyBytes(); }

 private:
  Status Pass(std::string_view data) {
    left_ -= std::min<uint64_t>(left_, data.size());
    return w_.Write(data);
  }
  http::ResponseWriter& w_;
  TokenManager& tokens_;
  std::string token_;
  uint64_t left_;
};

}  // namespace

void Server::handleArchive(http::Request& r, http::ResponseWriter& rw) {
  const std::string folder = r.Query("path");
  const std::string token = r.Query("token");
  if (!token.empty() && !tokenManager_->ValidateToken(token, folder)) {
    http::WriteError(rw, 401, "INVALID_TOKEN", "Invalid or expired token");
    return;
  }
  auto tree = fileManager_->CollectTree(folder, QueryValues(r.rawQuery, "name"));
  if (!tree) {
    if (!token.empty()) tokenManager_->RevokeToken(token);
    WriteFileOpError(rw, tree.error(), "ARCHIVE_ERROR", "Failed to read folder");
    return;
  }
  const std::string etag = ArchiveETag(*tree);
  const time_t lastModified = ArchiveLastModified(*tree);
  const std::string folderName = tree->folderName;
  const archive::ZipLayout layout(std::move(tree->entries));
  const uint64_t total = layout.TotalSize();

  http::Headers& h = rw.Header();
  h.Set("Content-Type", "application/zip");
  h.Set("Content-Disposition", http::AttachmentDisposition(folderName + ".zip"));
  h.Set("Accept-Ranges", "bytes");
  h.Set("ETag", etag);
  h.Set("Last-Modified", FormatHTTPDate(lastModified));

  uint64_t from = 0, to = total;
  int status = 200;
  if (auto range = r.headers.GetOr("Range"); !range.empty() && IfRangeHolds(r.headers, etag, lastModified)) {
    auto ranges = http::parseRange(range, static_cast<int64_t>(total));
    if (!ranges || ranges->empty()) {
      h.Set("Content-Range", "bytes */" + std::to_string(total));
      http::WriteError(rw, 416, "INVALID_RANGE", "Invalid range");
      return;
    }
    if (ranges->size() > 1) {
      http::WriteError(rw, 416, "MULTIPLE_RANGES", "Multiple ranges not supported");
      return;
    }
    from = static_cast<uint64_t>(ranges->front().start);
    to = static_cast<uint64_t>(ranges->front().end) + 1;
    status = 206;
    h.Set("Content-Range",
          "bytes " + std::to_string(from) + "-" + std::to_string(to - 1) + "/" + std::to_string(total));
  }
  h.Set("Content-Length", std::to_string(to - from));
  rw.WriteHeader(status);
  if (r.method == "HEAD") return;

  std::optional<SpendTokenAtEnd> spending;
  if (!token.empty()) spending.emplace(rw, *tokenManager_, token, to - from);
  http::ResponseWriter& w = spending ? static_cast<http::ResponseWriter&>(*spending) : rw;
  archive::ArchiveSender sender(layout, *fileManager_, *crcCache_, w);
  if (auto st = sender.Send(from, to); !st) {
    // The body ends short; the connection layer closes it, so the client
    // sees an incomplete download rather than a wrong archive.
    r.errors.push_back(st.error().message());
  }
}

}  // namespace pelmor::server
