// GET /api/info and GET /api/local/info.

#include "capabilities/manager.h"
#include "http/json_response.h"
#include "server/device_service.h"
#include "server/server.h"

namespace pelmor::server {

void Server::handleGetInfo(http::Request& r, http::ResponseWriter& w) {
  auto cfg = config_->Get();
  nlohmann::json urls = nlohmann::json::array();
  if (auto ips = deviceService_->LocalIPv4s()) {
    for (const auto& ip : *ips) urls.push_back("http://" + ip + ":" + std::to_string(cfg->Server.Port));
  }
  // Features depend on both the caller's IP and the configuration, so two clients may see
  // different sets.
  nlohmann::json features(capManager_->GetFeatures(r.clientIP, *cfg));
  // max_file_size lets a page refuse a file that is too large before sending it.
  http::WriteJson(w, 200,
                  nlohmann::json{{"features", std::move(features)},
                                 {"max_file_size", cfg->Transfer.MaxFileSize},
                                 {"running", true},
                                 {"shared_dir", cfg->Storage.GetRootPath()},
                                 {"shutdown_remaining", GetShutdownRemaining()},
                                 {"urls", std::move(urls)}});
}

void Server::handleGetLocalInfo(http::Request& r, http::ResponseWriter& w) {
  auto cfg = config_->Get();
  // The same per-caller features as handleGetInfo, alongside the stored settings the local page
  // edits.
  nlohmann::json features(capManager_->GetFeatures(r.clientIP, *cfg));
  http::WriteJson(w, 200,
                  nlohmann::json{{"allow_remote_upload", cfg->Security.AllowRemoteUpload},
                                 {"auto_shutdown", cfg->Features.AutoShutdown},
                                 {"enable_delete", cfg->Features.EnableDelete},
                                 {"features", std::move(features)},
                                 {"port", cfg->Server.Port},
                                 {"shared_dir", cfg->Storage.GetRootPath()},
                                 {"shutdown_minutes", cfg->Features.ShutdownMinutes}});
}

}  // namespace pelmor::server
