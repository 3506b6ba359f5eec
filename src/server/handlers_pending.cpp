// Routes whose handlers have not landed yet answer 501.

#include "server/server.h"

namespace pelmor::server {
namespace {
void NotYet(http::ResponseWriter& w) { http::WriteError(w, 501, "NOT_IMPLEMENTED", "Not implemented yet"); }
}  // namespace

void Server::handleGetFiles(http::Request&, http::ResponseWriter& w) { NotYet(w); }
void Server::handleUpload(http::Request&, http::ResponseWriter& w) { NotYet(w); }
void Server::handleDeleteFile(http::Request&, http::ResponseWriter& w) { NotYet(w); }
void Server::handleDownloadFile(http::Request&, http::ResponseWriter& w) { NotYet(w); }
void Server::handleDownloadToken(http::Request&, http::ResponseWriter& w) { NotYet(w); }
void Server::handleOpenSharedDir(http::Request&, http::ResponseWriter& w) { NotYet(w); }
void Server::handleSelectDir(http::Request&, http::ResponseWriter& w) { NotYet(w); }
void Server::setupDevProxy() { setupStaticFiles(); }

}  // namespace pelmor::server
