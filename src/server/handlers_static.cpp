// The embedded web client: "/", "/assets/", "/images/" and the single-page
// fallback. Text files go out in the smallest coding the browser accepts;
// hashed asset names are cached for good, the page itself is revalidated.

#include <string>

#include "net/accept_encoding.h"
#include "server/dist_files.h"
#include "server/security_headers.h"
#include "server/server.h"

namespace pelmor::server {
namespace {

// A hashed name never changes its bytes: a new build gives a new name.
constexpr std::string_view kCacheForever = "public, max-age=31536000, immutable";
// The page names the current hashed assets, so it is asked for every time.
constexpr std::string_view kRevalidate = "no-cache";

bool IsApiOrDownloadPath(std::string_view path) { return path.starts_with("/api") || path.starts_with("/files"); }

bool IsHashChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// The client's build names its assets "<name>-<8 characters of a content
// hash>.<extension>", e.g. "index-C1eGw0Qy.js" or "zh-CN-CoDGMls-.js".
bool IsHashedAssetName(std::string_view path) {
  std::string_view name = path.substr(path.rfind('/') + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot < 10) return false;
  std::string_view hash = name.substr(dot - 8, 8);
  if (name[dot - 9] != '-') return false;
  for (char c : hash)
    if (!IsHashChar(c)) return false;
  return true;
}

// Answers with the file in the coding the request prefers, when that form
// is smaller. A range request gets the original bytes (ranges are not
// served here, so it is answered whole), keeping ranges and codings apart.
void ServeDist(const http::Request& r, http::ResponseWriter& w, const EmbeddedFile& f,
               std::string_view contentType, std::string_view cacheControl) {
  auto& h = w.Header();
  if (!cacheControl.empty()) h.Set("Cache-Control", cacheControl);
  const http::CodingsOffered offered{
      .gzip = !f.gzip.empty() && f.gzip.size() < f.data.size(),
      .brotli = !f.brotli.empty() && f.brotli.size() < f.data.size(),
  };
  std::string_view body = f.data;
  if (offered.gzip || offered.brotli) {
    h.Add("Vary", "Accept-Encoding");
    const auto coding =
        r.headers.Has("Range") ? http::ContentCoding::Identity : http::ChooseContentCoding(r.headers, offered);
    if (coding != http::ContentCoding::Identity) {
      body = coding == http::ContentCoding::Brotli ? f.brotli : f.gzip;
      h.Set("Content-Encoding", http::ContentCodingName(coding));
    }
  }
  // Known ahead, so even the main script goes out with a length, not chunked.
  h.Set("Content-Length", std::to_string(body.size()));
  http::WriteBody(w, 200, contentType, body);
}

void ServeIndex(const http::Request& r, http::ResponseWriter& w) {
  SetPageSecurityHeaders(w.Header());
  auto index = FindDistFile("index.html");
  if (!index) {
    http::WriteText(w, 500, "Failed to load UI");
    return;
  }
  ServeDist(r, w, **index, "text/html; charset=utf-8", kRevalidate);
}

std::string_view ContentTypeOfAsset(std::string_view path) {
  if (path.ends_with(".js")) return "application/javascript";
  if (path.ends_with(".css")) return "text/css";
  return "application/octet-stream";
}

void ServeEmbedded(std::string_view folder, http::Request& r, http::ResponseWriter& w) {
  std::string path = std::string(folder) + std::string(r.Param("filepath"));
  auto file = FindDistFile(path);
  if (!file) {
    http::WriteText(w, 404, "Not found");
    return;
  }
  const bool hashed = folder == "assets" && IsHashedAssetName(path);
  ServeDist(r, w, **file, ContentTypeOfAsset(r.path), hashed ? kCacheForever : std::string_view{});
}

}  // namespace

void Server::setupStaticFiles() {
  // The client's files are built into the program: answered from memory.
  const QuickTest fromMemory = [](const http::Request&) { return true; };
  router_.Handle("GET", "/", {}, [](http::Request& r, http::ResponseWriter& w) { ServeIndex(r, w); }, fromMemory);
  router_.Handle("GET", "/assets/*filepath", {},
                 [](http::Request& r, http::ResponseWriter& w) { ServeEmbedded("assets", r, w); }, fromMemory);
  router_.Handle("GET", "/images/*filepath", {},
                 [](http::Request& r, http::ResponseWriter& w) { ServeEmbedded("images", r, w); }, fromMemory);
  router_.SetFallback(
      [](http::Request& r, http::ResponseWriter& w) {
        if (IsApiOrDownloadPath(r.path)) {
          http::WriteText(w, 404, "Not found");
          return;
        }
        ServeIndex(r, w);
      },
      fromMemory);
}

}  // namespace pelmor::server
