#pragma once
// Advertising this server by multicast DNS while it runs, as the instance
// "<host label>-<port>" of "_pelmor._tcp" in "local.", with the TXT string
// "version=1.0", and under the same instance label as "_webdav._tcp" with
// "path=/dav/" so that file managers browsing for WebDAV shares find the
// share. The server owns one Service, registers it once at start
// (LAN-only mode only) and shuts it down when it stops.

#include <memory>
#include <mutex>

#include "common/error.h"
#include "mdns/advertisement.h"

namespace pelmor::mdns {

class Responder;

class Service {
 public:
  Service();
  ~Service();  // shuts down like Shutdown
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Starts the responder and returns at once (probing and announcing go on
  // in the background for about 2 seconds, longer when a name is taken and
  // the responder moves to "<instance> (2)"). Errors read "register mdns
  // service: <cause>"; the service then stays unregistered and may be
  // registered again.
  Status Register(int port);

  // Withdraws the advertisement (goodbye records, sockets closed) and logs
  // "📡 mDNS service stopped". Nothing happens when not registered; safe to
  // call more than once.
  void Shutdown();

 private:
  std::mutex mutex_;
  std::unique_ptr<Responder> server;  // absent until Register succeeds
};

std::unique_ptr<Service> NewService();

// The WebDAV share told next to "_pelmor._tcp": where file managers mount it.
AlsoService WebDavService();

}  // namespace pelmor::mdns
