#pragma once
// Serves the requests of one accepted connection. Between requests the
// event loop holds the connection; once a request head has arrived, a
// worker thread answers it with the blocking body reader and response
// writer, and the connection goes back to the loop.

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "net/http_server.h"
#include "net/input_buffer.h"
#include "net/request_parser.h"

namespace pelmor::http {

// One accepted connection and what it received but has not used yet.
struct Connection {
  uint64_t id = 0;
  int fd = -1;  // closed by whoever ends the connection
  std::string clientIP;
  InputBuffer in;
  std::optional<RequestParser> parser;  // the head being read, if any
};

enum class HeadProgress { NeedMore, Complete, TooLarge, Bad };

// Parses what arrived of the next request head, without waiting.
HeadProgress ParseHead(Connection& c, const ServerLimits& limits);

// Serves, on the calling thread, every request whose head has arrived:
// true when the connection stays open for the next one (no byte of it, or
// only part of its head, arrived yet), false when it must close now.
// Nothing thrown leaves it: an exception is logged and closes the
// connection.
bool ServeArrived(HttpServer& server, Connection& c);

// Serves the whole connection on the calling thread, waiting for each
// request there; closes slot.fd before returning.
void ServeConnection(HttpServer& server, HttpServer::ConnSlot& slot, std::string clientIP);

// The canonical text of a peer address: dotted IPv4 (also for IPv4-mapped
// IPv6 peers), IPv6 in lower case with the longest zero run shortened.
std::string CanonicalPeerAddress(const sockaddr_storage& ss);

}  // namespace pelmor::http
