// GET /api/thumbnail/*name?size=S: a small WebP of a picture, PDF page or
// the like, longer side at most S, from the thumbnail cache or made now.

#include <string>
#include <string_view>

#include "fileops/errors.h"
#include "fileops/file_manager.h"
#include "http/answers.h"
#include "server/quick_thumbnails.h"
#include "server/server.h"
#include "thumbs/errors.h"
#include "thumbs/thumbnailer.h"

namespace pelmor::server {
namespace {

constexpr int kDefaultSide = 256;
// The entity tag changes with the file, so a short life is enough for a
// grid scrolled back and forth; after it the browser revalidates cheaply.
constexpr std::string_view kCacheControl = "private, max-age=300";

// The requested longer side: absent means the default, anything but the
// offered sizes is refused (0).
int ParseSide(const http::Request& r) {
  auto v = r.QueryValue("size");
  if (!v) return kDefaultSide;
  if (*v == "128") return 128;
  if (*v == "256") return 256;
  if (*v == "512") return 512;
  return 0;
}

// Whether an If-None-Match list names etag (weak comparison) or is "*".
bool NoneMatchHits(std::string_view list, std::string_view etag) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = list.substr(0, comma);
    list = comma == std::string_view::npos ? std::string_view{} : list.substr(comma + 1);
    while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
    while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
    if (item == "*") return true;
    if (item.starts_with("W/")) item.remove_prefix(2);
    if (item == etag) return true;
  }
  return false;
}

std::string_view NameOf(const http::Request& r) {
  std::string_view name = r.Param("name");
  if (name.starts_with('/')) name.remove_prefix(1);
  return name;
}

// Whether the client has the thumbnail tagged etag already: 304 then.
bool AnsweredNotModified(const http::Request& r, http::ResponseWriter& w, const std::string& etag) {
  if (!NoneMatchHits(r.headers.GetOr("If-None-Match"), etag)) return false;
  w.Header().Set("ETag", etag);
  w.Header().Set("Cache-Control", std::string(kCacheControl));
  w.WriteHeader(304);
  return true;
}

void WriteThumbnail(http::ResponseWriter& w, const std::string& etag, const std::string& bytes) {
  w.Header().Set("Content-Type", "image/webp");
  w.Header().Set("ETag", etag);
  w.Header().Set("Cache-Control", std::string(kCacheControl));
  w.WriteHeader(200);
  (void)w.Write(bytes);
}

}  // namespace

bool Server::thumbnailAtOnce(http::Request& r) {
  if (!passwordAnswersAtOnce(r)) return false;
  const int side = ParseSide(r);
  if (side == 0) return false;
  auto hit = quickThumbs_->Find(NameOf(r), side, r.lane);
  if (!hit) return false;
  r.found = std::move(hit);
  return true;
}

void Server::handleThumbnail(http::Request& r, http::ResponseWriter& w) {
  // On the event loop: what its quick test found for this name and size,
  // checked lately.
  if (r.found) {
    const auto& hit = *std::static_pointer_cast<const thumbs::RecentThumb>(r.found);
    if (!AnsweredNotModified(r, w, hit.etag)) WriteThumbnail(w, hit.etag, *hit.bytes);
    return;
  }
  const std::string_view name = NameOf(r);
  const int side = ParseSide(r);
  if (side == 0) {
    http::WriteError(w, 400, "INVALID_SIZE", "Invalid thumbnail size: use 128, 256 or 512");
    return;
  }

  const auto checked = QuickThumbnails::Clock::now();
  auto file = fileManager_->OpenForDownload(name);
  if (!file) {
    quickThumbs_->Forget(name);
    const Error& e = file.error();
    if (e.IsNotFound())
      http::WriteError(w, 404, "FILE_NOT_FOUND", "File not found");
    else if (e.Is(fileops::ErrNotRegularFile))
      http::WriteError(w, 404, "NO_THUMBNAIL", "No thumbnail for this file");
    else if (e.kind() == ErrorKind::Permission)
      http::WriteError(w, 403, "ACCESS_DENIED", "Access denied");
    else
      http::WriteError(w, 400, "INVALID_FILENAME", "Invalid filename: " + e.message());
    return;
  }

  const auto key = thumbs::ThumbKey::Of(file->st, side);
  const std::string etag = key.ETag();
  if (AnsweredNotModified(r, w, etag)) return;

  auto thumb = thumbnailer_->Get(key, file->fd.get());
  if (!thumb) {
    quickThumbs_->Forget(name);
    const Error& e = thumb.error();
    if (e.Is(thumbs::ErrNoThumbnail)) {
      http::WriteError(w, 404, "NO_THUMBNAIL", "No thumbnail for this file");
    } else if (e.Is(thumbs::ErrTooManyPixels)) {
      http::WriteError(w, 422, "IMAGE_TOO_LARGE", "Image too large for a thumbnail");
    } else if (e.kind() == ErrorKind::Timeout) {
      http::WriteError(w, 503, "THUMBNAIL_TIMEOUT", "Thumbnail took too long");
    } else if (e.Is(thumbs::ErrMediaUnavailable)) {
      // A fault of this server, not of the file; logged once at the first try.
      http::WriteError(w, 503, "THUMBNAILS_UNAVAILABLE", "Thumbnails are unavailable on this server");
    } else {
      // A damaged picture: the client shows its icon, as for other types.
      r.errors.push_back(e.message());
      http::WriteError(w, 404, "NO_THUMBNAIL", "No thumbnail for this file");
    }
    return;
  }
  auto bytes = std::make_shared<const std::string>(std::move(*thumb));
  quickThumbs_->Note(name, side, key, etag, bytes, checked);
  WriteThumbnail(w, etag, *bytes);
}

}  // namespace pelmor::server
