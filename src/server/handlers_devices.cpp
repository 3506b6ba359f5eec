// GET /api/devices and GET /api/devices/:deviceId/info.

#include <set>

#include "http/json_response.h"
#include "server/device_service.h"
#include "server/server.h"

namespace pelmor::server {

void Server::handleGetDevices(http::Request& r, http::ResponseWriter& w) {
  auto cfg = config_->Get();
  const int port = cfg->Server.Port;
  // The local entry is built for the requesting IP and the configured port.
  Device local = deviceService_->GetLocalDevice(r.clientIP, port);
  std::vector<DevicePtr> known = deviceService_->GetDevices();

  // This server is found by its own browse too; it is listed once, as "local".
  std::set<std::string, std::less<>> own;
  if (auto ips = deviceService_->LocalIPv4s()) own.insert(ips->begin(), ips->end());
  if (own.empty()) own.insert("127.0.0.1");

  std::string body;
  JsonWriter jw(body);
  jw.BeginObject();
  jw.Key("devices");
  jw.BeginArray();
  WriteDeviceJson(jw, local);
  for (const auto& d : known) {
    if (d->ID == kLocalDeviceID) continue;
    if (d->Port == port && own.contains(d->IP)) continue;
    WriteDeviceJson(jw, *d);
  }
  jw.EndArray();
  jw.EndObject();
  http::WriteJsonText(w, 200, body);
}

void Server::handleGetDeviceInfo(http::Request& r, http::ResponseWriter& w) {
  std::string_view id = r.Param("deviceId");
  // The local ID is answered with this server's own info rather than through the device service.
  if (id == kLocalDeviceID) {
    handleGetInfo(r, w);
    return;
  }
  auto info = deviceService_->GetDeviceInfo(id);
  // Any lookup failure becomes a 404 carrying the service's message.
  if (!info) {
    http::WriteError(w, 404, "DEVICE_NOT_FOUND", "Failed to get device info: " + info.error().message());
    return;
  }
  http::WriteJsonText(w, 200, EncodeDeviceInfo(*info));
}

}  // namespace pelmor::server
