/*
 * Renders a Device as a JSON object through JsonWriter and builds the URL a device is reached at.
 */
#include "server/device.h"

namespace pelmor::server {

void WriteDeviceJson(JsonWriter& w, const Device& d) {
  w.BeginObject();
  w.Key("id");
  w.String(d.ID);
  w.Key("name");
  w.String(d.Name);
  w.Key("ip");
  w.String(d.IP);
  w.Key("port");
  w.Int(d.Port);
  w.Key("isLocal");
  w.Bool(d.IsLocal);
  w.Key("status");
  w.String(d.Status);
  w.Key("url");
  w.String(d.URL);
  w.EndObject();
}

std::string EncodeDevice(const Device& d) {
  std::string out;
  JsonWriter w(out);
  WriteDeviceJson(w, d);
  return out;
}

std::string DeviceURL(std::string_view ip, int port) {
  std::string host(ip);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(port);
}

}  // namespace pelmor::server
