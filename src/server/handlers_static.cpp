// The embedded web client: "/", "/assets/", "/images/" and the single-page
// fallback.

#include "server/dist_files.h"
#include "server/security_headers.h"
#include "server/server.h"

namespace pelmor::server {
namespace {

bool IsApiOrDownloadPath(std::string_view path) { return path.starts_with("/api") || path.starts_with("/files"); }

void ServeIndex(http::ResponseWriter& w) {
  SetPageSecurityHeaders(w.Header());
  auto index = ReadDistFile("index.html");
  if (!index) {
    http::WriteText(w, 500, "Failed to load UI");
    return;
  }
  http::WriteBody(w, 200, "text/html; charset=utf-8", *index);
}

std::string_view ContentTypeOfAsset(std::string_view path) {
  if (path.ends_with(".js")) return "application/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void ServeEmbedded(std::string_view folder, http::Request& r, http::ResponseWriter& w) {
  std::string path = std::string(folder) + std::string(r.Param("filepath"));
  auto data = ReadDistFile(path);
  if (!data) {
    http::WriteText(w, 404, "Not found");
    return;
  }
  http::WriteBody(w, 200, ContentTypeOfAsset(r.path), *data);
}

}  // namespace

void Server::setupStaticFiles() {
  router_.Handle("GET", "/", {}, [](http::Request&, http::ResponseWriter& w) { ServeIndex(w); });
  router_.Handle("GET", "/assets/*filepath", {},
                 [](http::Request& r, http::ResponseWriter& w) { ServeEmbedded("assets", r, w); });
  router_.Handle("GET", "/images/*filepath", {},
                 [](http::Request& r, http::ResponseWriter& w) { ServeEmbedded("images", r, w); });
  router_.SetFallback([](http::Request& r, http::ResponseWriter& w) {
    if (IsApiOrDownloadPath(r.path)) {
      http::WriteText(w, 404, "Not found");
      return;
    }
    ServeIndex(w);
  });
}

}  // namespace pelmor::server
