#include "capabilities/manager.h"

#include "common/ip_address.h"

namespace pelmor::capabilities {

bool Manager::canAccessLocalhost(std::string_view clientIP) {
  auto ip = ParseIP(clientIP);
  return ip && ip->IsLoopback();
}

bool Manager::canUpload(std::string_view clientIP, const config::Config& cfg) {
  return canAccessLocalhost(clientIP) || cfg.Security.AllowRemoteUpload;
}

Features Manager::GetFeatures(std::string_view clientIP, const config::Config& cfg) const {
  bool local = canAccessLocalhost(clientIP);
  Features f;
  f["range"] = true;
  f["delete"] = cfg.Features.EnableDelete && local;
  f["upload"] = canUpload(clientIP, cfg);
  // Resumable uploads go through the same guards as any other upload.
  f["resumable_upload"] = f["upload"];
  f["open_dir"] = local;
  f["select_dir"] = local;
  f["update_config"] = local;
  // Archives follow listing (anyone who reaches the API), folders follow
  // uploads, moves follow deletion.
  f["archive"] = true;
  f["mkdir"] = f["upload"];
  f["move"] = f["delete"];
  return f;
}

}  // namespace pelmor::capabilities
