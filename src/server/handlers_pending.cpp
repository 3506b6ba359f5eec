// The development proxy has not landed yet; static files stand in for it.

#include "server/server.h"

namespace pelmor::server {

void Server::setupDevProxy() { setupStaticFiles(); }

}  // namespace pelmor::server
