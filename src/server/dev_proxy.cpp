// Development mode: everything but the API and downloads goes to the web
// client's development server.

#include "common/process_log.h"
#include "net/reverse_proxy.h"
#include "server/server.h"

namespace pelmor::server {

void Server::setupDevProxy() {
  router_.SetFallback([](http::Request& r, http::ResponseWriter& w) {
    if (r.path.starts_with("/api") || r.path.starts_with("/files")) {
      http::WriteText(w, 404, "Not found");
      return;
    }
    http::ServeProxy({"localhost", 5173}, r, w);
  });
  PrintOut("🔧 Development mode: Proxying frontend requests to Vite (http://localhost:5173)\n");
}

}  // namespace pelmor::server
