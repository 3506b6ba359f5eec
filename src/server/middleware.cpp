// The middleware every routed request passes, and the guards of the routes.

#include "common/ip_address.h"
#include "config/password_verifier.h"
#include "server/access_rules.h"
#include "server/basic_credentials.h"
#include "server/server.h"

namespace pelmor::server {
void Server::corsMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  auto& h = w.Header();
  h.Set("Access-Control-Allow-Origin", "*");
  h.Set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
  h.Set("Access-Control-Allow-Headers", "Content-Type, Authorization, Range");
  h.Set("Access-Control-Expose-Headers", "Content-Length, Content-Range, Accept-Ranges");
  if (r.method == "OPTIONS") {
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

bool Server::checkPassword(http::Request& r, http::ResponseWriter& w) {
  auto cfg = config_->Get();
  if (cfg->Security.Password.empty()) return true;
  auto header = r.headers.Get("Authorization");
  auto password = header ? BasicPassword(*header) : std::nullopt;
  if (!password) {
    http::WriteError(w, 401, "AUTH_REQUIRED", "Authentication required");
    return false;
  }
  if (!passwordVerifier_->Verify(cfg->Security, *password)) {
    http::WriteError(w, 401, "INVALID_PASSWORD", "Invalid password");
    return false;
  }
  return true;
}

void Server::basicAuthMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  if (checkPassword(r, w)) next();
}

void Server::localhostOnlyMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next) {
  bool allowed = r.clientIP == "127.0.0.1" || r.clientIP == "::1";
  auto host = r.headers.Get("Host");
  // The Host must name loopback too: a page on another site that rebinds its
  // own name to 127.0.0.1 would otherwise pass the Origin comparison below.
  if (allowed) allowed = host && isLoopbackHost(*host);
  if (allowed) {
    if (auto origin = r.headers.Get("Origin")) allowed = http::EqualFold(*origin, "http://" + std::string(*host));
  }
  if (!allowed) {
    http::WriteError(w, 403, "LOCALHOST_ONLY", "Access denied: localhost only");
    return;
  }
  next();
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
  if (checkPassword(r, w)) next();
}

}  // namespace pelmor::server
