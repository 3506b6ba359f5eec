#pragma once
// Serves the requests of one accepted connection. Between requests the
// event loop holds the connection; once a request head has arrived, the loop
// answers a quick request itself into a buffer, and a worker thread answers
// any other with the blocking body reader and response writer, after which
// the connection goes back to the loop (once no request follows at once:
// HttpServer::ServeOnWorker).

#include <sys/socket.h>

#include <cstdint>
#include <optional>
#include <string>

#include "net/http_server.h"
#include "net/input_buffer.h"
#include "net/request_parser.h"
#include "net/socket_io.h"

namespace pelmor::http {

// One accepted connection and what it received but has not used yet.
struct Connection {
  uint64_t id = 0;
  int fd = -1;  // closed by whoever ends the connection
  std::string clientIP;
  InputBuffer in;
  std::optional<RequestParser> parser;  // the head being read, if any
  std::string out;                      // answers made on the event loop, not sent yet
  bool closeAfterOut = false;           // the connection ends once out has left
  // The last request a worker answered was one the loop answers itself; a
  // client asking those belongs on the loop, not kept on a worker.
  bool lastWasQuick = false;
  SendSetup sendSetup;                  // what sending files set on the socket
};

enum class HeadProgress { NeedMore, Complete, TooLarge, Bad };

// Parses what arrived of the next request head, without waiting.
HeadProgress ParseHead(Connection& c, const ServerLimits& limits);

// Serves, on the calling thread, every request whose head has arrived
// (after sending c.out, what the loop answered but could not send):
// true when the connection stays open for the next one (no byte of it, or
// only part of its head, arrived yet), false when it must close now.
// Nothing thrown leaves it: an exception is logged and closes the
// connection.
bool ServeArrived(HttpServer& server, Connection& c);

enum class QuickOutcome {
  Waiting,  // everything arrived is answered; wait for more
  Close,    // the connection ends once c.out has left
  Handoff,  // the next request needs a worker
};

// Answers, on the event loop, the arrived requests the server's quick test
// admits: requests without a body to handlers that never wait. Answers are
// appended to c.out, not sent; the first request that is not quick is left
// for a worker. lane is the loop's number (Request::lane).
QuickOutcome ServeQuick(HttpServer& server, Connection& c, int lane);

enum class FlushOutcome { Sent, Blocked, Failed };

// Sends c.out without waiting; what the socket did not take stays in c.out.
FlushOutcome SendCollected(Connection& c);

// Serves the whole connection on the calling thread, waiting for each
// request there; closes slot.fd before returning.
void ServeConnection(HttpServer& server, HttpServer::ConnSlot& slot, std::string clientIP);

// The canonical text of a peer address: dotted IPv4 (also for IPv4-mapped
// IPv6 peers), IPv6 in lower case with the longest zero run shortened.
std::string CanonicalPeerAddress(const sockaddr_storage& ss);

}  // namespace pelmor::http
