/*
 * Reports, as one JSON boolean, whether the current configuration's password is non-empty.
 */
#include "http/json_response.h"
#include "server/server.h"

namespace pelmor::server {

void Server::handleAuthStatus(http::Request&, http::ResponseWriter& w) {
  http::WriteJson(w, 200, nlohmann::json{{"password_required", !config_->Get()->Security.Password.empty()}});
}

}  // namespace pelmor::server
