// The middleware every routed request passes, and the guards of the routes.

#include "common/ip_address.h"
#include "common/process_log.h"
#include "config/password_verifier.h"
#include "mdns/advertisement.h"
#include "mdns/local_ips.h"
#include "server/access_rules.h"
#include "server/basic_credentials.h"
#include "server/password_backoff.h"
#include "server/server.h"
#include "server/tus_headers.h"

namespace pelmor::server {

namespace {

bool IsLoopbackClient(std::string_view clientIP) {
  auto ip = ParseIP(clientIP);
  return ip && ip->IsLoopback();
}

// A request a browser makes for a page's script (fetch, XHR) rather than for
// a person (a typed URL, a link) or for a program such as wget or ffmpeg.
bool IsFromPageScript(const http::Request& r) {
  auto mode = r.headers.Get("Sec-Fetch-Mode");
  return mode && !http::EqualFold(*mode, "navigate");
}

}  // namespace

// Cross-origin access and the Host check against DNS rebinding. Pages of the
// server itself and of other devices on the LAN (the device pages call other
// servers from the browser) pass; pages of any other site are refused before
// anything else happens, and so are names another site could point here.
void Server::corsMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  auto& h = w.Header();
  h.Add("Vary", "Origin");
  // Every answer of the resumable upload endpoints names the protocol,
  // refusals of this middleware included.
  const bool tusPath = r.path == "/api/uploads" || r.path.starts_with("/api/uploads/");
  if (tusPath) h.Set("Tus-Resumable", tus::kVersion);
  auto origin = r.headers.Get("Origin");
  auto host = r.headers.Get("Host");
  if (origin) {
    bool sameOrigin = host && http::EqualFold(*origin, "http://" + std::string(*host));
    if (!sameOrigin && !isLANOrigin(*origin, hostName_)) {
      http::WriteError(w, 403, "ORIGIN_NOT_ALLOWED",
                       "Access denied: pages of " + std::string(*origin) + " may not use this server");
      return;
    }
  }
  // With a password set, a rebound name gains nothing: the page cannot know it.
  if (host && config_->Get()->Security.Password.empty() && !isRebindSafeHost(*host, hostName_)) {
    auto ips = mdns::GetLocalIPv4s();
    std::string advice = usableAddressesAdvice(ips ? *ips : std::vector<std::string>{}, mdns::HostLabel(hostName_),
                                               static_cast<int>(config_->Get()->Server.Port));
    http::WriteError(w, 403, "HOST_NOT_ALLOWED",
                     "Access denied: this server does not answer to the name " + std::string(*host) + "; " + advice);
    return;
  }
  if (origin) h.Set("Access-Control-Allow-Origin", *origin);
  h.Set("Access-Control-Allow-Methods", "GET, HEAD, POST, PUT, PATCH, DELETE, OPTIONS");
  h.Set("Access-Control-Allow-Headers",
        "Content-Type, Authorization, Range, Tus-Resumable, Upload-Length, Upload-Offset, Upload-Metadata, "
        "Upload-Checksum, Upload-Defer-Length, Upload-Concat, X-HTTP-Method-Override");
  h.Set("Access-Control-Expose-Headers",
        "Content-Length, Content-Range, Accept-Ranges, Location, Upload-Offset, Upload-Length, Upload-Expires, "
        "Tus-Resumable, Tus-Version, Tus-Max-Size, Tus-Extension, Tus-Checksum-Algorithm, Upload-Final-Name");
  // Under /dav/ an OPTIONS that is no preflight asks what WebDAV offers.
  const bool davPath = r.path == "/dav" || r.path.starts_with("/dav/");
  if (r.method == "OPTIONS" && !(davPath && !r.headers.Has("Access-Control-Request-Method"))) {
    // The resumable upload endpoints tell what they support (no password:
    // a preflight carries none).
    if (tusPath) tus::SetDiscoveryHeaders(h, config_->Get()->Transfer.MaxFileSize);
    // Only LAN origins got this far, so a private-network preflight may pass.
    if (origin && r.headers.Get("Access-Control-Request-Private-Network"))
      h.Set("Access-Control-Allow-Private-Network", "true");
    w.WriteHeader(204);
    return;
  }
  next();
}

void Server::lanOnlyMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  auto ip = ParseIP(r.clientIP);
  if (!ip) {
    http::WriteError(w, 403, "INVALID_IP", "Invalid IP address");
    return;
  }
  if (isLANIP(*ip) || ip->IsLoopback()) {
    next();
    return;
  }
  http::WriteError(w, 403, "LAN_ONLY", "Access denied: LAN only");
}

bool Server::passwordAnswersAtOnce(const http::Request& r) {
  auto cfg = config_->Get();
  if (cfg->Security.Password.empty()) return true;
  auto header = r.headers.Get("Authorization");
  auto password = header ? BasicPassword(*header) : std::nullopt;
  return !password || passwordVerifier_->AnswersAtOnce(cfg->Security, *password);
}

bool Server::checkPassword(http::Request& r, http::ResponseWriter& w, bool challenge) {
  auto cfg = config_->Get();
  if (cfg->Security.Password.empty()) return true;
  auto refuse = [&](std::string_view code, std::string_view message) {
    if (challenge) w.Header().Set("WWW-Authenticate", "Basic realm=\"Pelmor\"");
    http::WriteError(w, 401, code, message);
    return false;
  };
  auto header = r.headers.Get("Authorization");
  auto password = header ? BasicPassword(*header) : std::nullopt;
  if (!password) return refuse("AUTH_REQUIRED", "Authentication required");
  // The serving machine is trusted and never slowed down.
  bool limited = !IsLoopbackClient(r.clientIP);
  if (limited) {
    auto wait = passwordBackoff_->Begin(r.clientIP);
    if (wait.count() > 0) {
      w.Header().Set("Retry-After", std::to_string(wait.count()));
      http::WriteError(w, 429, "TOO_MANY_ATTEMPTS",
                       "Too many wrong passwords: try again in " + std::to_string(wait.count()) + " s");
      return false;
    }
  }
  bool right = passwordVerifier_->Verify(cfg->Security, *password);
  if (limited && passwordBackoff_->Finish(r.clientIP, right)) {
    LogLine("Wrong passwords from " + r.clientIP + ": its further attempts are slowed down (up to " +
            std::to_string(PasswordBackoff::kMaxWait.count()) + " s apart)");
  }
  if (!right) return refuse("INVALID_PASSWORD", "Invalid password");
  return true;
}

void Server::basicAuthMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  if (checkPassword(r, w, false)) next();
}

bool Server::fromServingMachine(const http::Request& r) const {
  bool allowed = r.clientIP == "127.0.0.1" || r.clientIP == "::1";
  auto host = r.headers.Get("Host");
  // The Host must name loopback too: a page on another site that rebinds its
  // own name to 127.0.0.1 would otherwise pass the Origin comparison below.
  if (allowed) allowed = host && isLoopbackHost(*host);
  if (allowed) {
    if (auto origin = r.headers.Get("Origin")) allowed = http::EqualFold(*origin, "http://" + std::string(*host));
  }
  return allowed;
}

void Server::localhostOnlyMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  if (!fromServingMachine(r)) {
    http::WriteError(w, 403, "LOCALHOST_ONLY", "Access denied: localhost only");
    return;
  }
  next();
}

void Server::davAuthMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  if (checkPassword(r, w, true)) next();
}

void Server::downloadAuthMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  if (config_->Get()->Security.Password.empty()) {
    next();
    return;
  }
  if (auto token = r.QueryValue("token"); token && !token->empty()) {
    next();
    return;
  }
  // Programs and typed URLs get the standard challenge so they can log in;
  // the web client's own fetches never make the browser show its dialog.
  if (checkPassword(r, w, !IsFromPageScript(r))) next();
}

}  // namespace pelmor::server
