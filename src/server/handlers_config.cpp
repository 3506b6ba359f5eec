// PUT /api/config: applies the recognised settings in a fixed order, then
// saves the whole record to the file this process loaded.

#include "fileops/file_manager.h"
#include "fileops/make_dir_all.h"
#include "http/json_response.h"
#include "i18n/messages.h"
#include "server/server.h"
#include "server/settings_body.h"

namespace pelmor::server {

// An undecodable body answers 400. Otherwise every recognised member is applied inside one
// config_->Update callback, and a member of the wrong JSON type is ignored rather than refused.
void Server::handleUpdateConfig(http::Request& r, http::ResponseWriter& w) {
  auto body = DecodeBody(r);
  if (!body) {
    http::WriteError(w, 400, "INVALID_REQUEST", "Invalid request body");
    return;
  }
  const nlohmann::json& req = *body;
  auto member = [&](const char* name) -> const nlohmann::json* {
    auto it = req.find(name);
    return it == req.end() ? nullptr : &*it;
  };

  // The callback returns at the first validation failure, so members after the failing one are
  // never applied, and the switch below answers that failure.
  enum class Outcome { Ok, BadPort, NoDir, BadPassword } outcome = Outcome::Ok;
  bool portChanged = false, shutdownChanged = false;
  std::string passwordError;
  auto updated = config_->Update([&](config::Config& c) {
    if (auto* v = member("port"); v && v->is_number()) {
      int64_t port = TruncateNumber(*v);
      // Checked on the value TruncateNumber gives: 4999 fails, while 5000 and 65535 pass.
      if (port < 5000 || port > 65535) {
        outcome = Outcome::BadPort;
        return;
      }
      // The port is only stored, not rebound; portChanged selects the reply asking for a restart.
      portChanged = port != c.Server.Port;
      c.Server.Port = port;
    }
    if (auto* v = member("enable_delete"); v && v->is_boolean()) c.Features.EnableDelete = v->get<bool>();
    if (auto* v = member("allow_remote_upload"); v && v->is_boolean()) c.Security.AllowRemoteUpload = v->get<bool>();
    // An empty string is skipped silently. A path that does not exist refuses the request with
    // DIR_NOT_EXISTS.
    if (auto* v = member("shared_dir"); v && v->is_string() && !v->get_ref<const std::string&>().empty()) {
      const std::string& dir = v->get_ref<const std::string&>();
      if (fileops::PathMissing(dir)) {
        outcome = Outcome::NoDir;
        return;
      }
      c.Storage.SetRootPath(dir);
      // The file manager switches folders here, before the save below, so it serves the new folder
      // even if saving fails.
      fileManager_->SetSharedDir(dir);
    }
    if (auto* v = member("lan_only"); v && v->is_boolean()) c.Server.LanOnly = v->get<bool>();
    if (auto* v = member("password"); v && v->is_string()) {
      auto st = c.Security.SetPassword(v->get_ref<const std::string&>());
      if (!st) {
        outcome = Outcome::BadPassword;
        passwordError = st.error().message();
        return;
      }
    }
    if (auto* v = member("auto_shutdown"); v && v->is_boolean()) {
      bool on = v->get<bool>();
      // Accumulated with |=, so a change in either shutdown setting leads to a single timer update
      // after the callback.
      shutdownChanged |= on != c.Features.AutoShutdown;
      c.Features.AutoShutdown = on;
    }
    if (auto* v = member("shutdown_minutes"); v && v->is_number()) {
      int64_t minutes = TruncateNumber(*v);
      shutdownChanged |= minutes != c.Features.ShutdownMinutes;
      c.Features.ShutdownMinutes = minutes;
    }
  });

  switch (outcome) {
    case Outcome::BadPort:
      http::WriteError(w, 400, "INVALID_PORT", "Port must be between 5000 and 65535");
      return;
    case Outcome::NoDir:
      http::WriteError(w, 400, "DIR_NOT_EXISTS",
                       i18n::T("dir_not_exists", i18n::GetLang(r.headers.GetOr("Accept-Language"))));
      return;
    case Outcome::BadPassword:
      // Only the system's random source can fail here.
      http::WriteError(w, 500, "SAVE_CONFIG_ERROR", "Failed to save config: " + passwordError);
      return;
    case Outcome::Ok:
      break;
  }

  // The timer is updated only on the Ok outcome, with the values of the updated record, and before
  // saving.
  if (shutdownChanged) UpdateAutoShutdown(updated->Features.AutoShutdown, updated->Features.ShutdownMinutes);

  // The whole updated record goes to the path the config was loaded from. A save failure answers
  // 500 after the folder switch and timer update have already happened.
  if (auto st = updated->Save(config_->Path()); !st) {
    http::WriteError(w, 500, "SAVE_CONFIG_ERROR", "Failed to save config: " + st.error().message());
    return;
  }
  http::WriteJson(w, 200,
                  nlohmann::json{{"message", portChanged ? "Config updated. Please restart the server for port "
                                                           "change to take effect."
                                                         : "Config updated"}});
}

}  // namespace pelmor::server
