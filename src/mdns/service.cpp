/*
 * Service owns at most one Responder behind mutex_. Register builds the instance name from the
 * host label and port and starts the responder; Shutdown takes the responder out under the lock
 * and stops it outside the lock.
 */
#include "mdns/service.h"

#include <unistd.h>

#include <climits>
#include <string>

#include "mdns/advertisement.h"
#include "mdns/local_ips.h"
#include "common/process_log.h"
#include "mdns/responder.h"

namespace pelmor::mdns {

Service::Service() = default;

Service::~Service() { Shutdown(); }

std::unique_ptr<Service> NewService() { return std::make_unique<Service>(); }

AlsoService WebDavService() { return {std::string(kWebDavServiceType), {"path=/dav/"}}; }

Status Service::Register(int port) {
  std::lock_guard lock(mutex_);
  // A second Register while one is running fails and leaves the running responder in place.
  if (server) return Fail("register mdns service: already registered");
  char host[HOST_NAME_MAX + 1] = {};
  std::string label;
  if (gethostname(host, sizeof host) == 0) label = HostLabel(host);  // else the responder fails below
  // Label "studio" and port 8080 give "studio-8080"; with an empty label the result is "-8080".
  std::string instance = label + "-" + std::to_string(port);

  // The local IPs feed only the log lines below, so failing to get them is a warning, not an
  // error.
  auto ips = getLocalIPs();
  if (!ips) LogLine("Warning: Failed to get local IPs: " + ips.error().message());

  auto responder = Responder::Start(instance, port, {"version=1.0"}, {WebDavService()});
  if (!responder) return std::unexpected(responder.error().Wrap("register mdns service"));
  server = std::move(*responder);

  LogLine("📡 mDNS service registered: " + instance + "." + std::string(kServiceName) + " on port " +
          std::to_string(port));
  if (ips) {
    for (const auto& ip : ipv4Texts(*ips)) LogLine("   Available at: http://" + ip + ":" + std::to_string(port));
  }
  return {};
}

void Service::Shutdown() {
  std::unique_ptr<Responder> running;
  {
    std::lock_guard lock(mutex_);
    // Moving the responder out under the lock and stopping it unlocked keeps the thread joins
    // outside mutex_, and leaves server empty so a later call returns at once.
    running = std::move(server);
  }
  if (!running) return;
  running->Stop();
  LogLine("📡 mDNS service stopped");
}

}  // namespace pelmor::mdns
