#pragma once
// Serves the requests of one accepted connection, one after another.

#include <sys/socket.h>

#include <string>

#include "http/http_server.h"

namespace pelmor::http {

// Runs on the connection's own thread; closes fd before returning.
void ServeConnection(HttpServer& server, HttpServer::ConnSlot& slot, std::string clientIP);

// The canonical text of a peer address: dotted IPv4 (also for IPv4-mapped
// IPv6 peers), IPv6 in lower case with the longest zero run shortened.
std::string CanonicalPeerAddress(const sockaddr_storage& ss);

}  // namespace pelmor::http
