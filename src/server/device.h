#pragma once
// One known server of this system on the local network, as the device
// registry stores it and the device list answers it.

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "common/json_writer.h"

namespace pelmor::server {

inline constexpr std::string_view kStatusOnline = "online";
inline constexpr std::string_view kStatusOffline = "offline";
// The ID of the record that stands for this server; never stored.
inline constexpr std::string_view kLocalDeviceID = "local";

struct Device {
  std::string ID;      // "device-<ip>-<port>", or "local" for this server
  std::string Name;
  std::string IP;      // dotted decimal or canonical IPv6 text
  int Port = 0;
  bool IsLocal = false;
  std::string Status;  // "online" or "offline"
  std::string URL;     // "http://<ip>:<port>", IPv6 in brackets
  std::chrono::steady_clock::time_point LastSeen{};  // time of the last merge; never written
};

// Stored records are shared and never changed after they are stored, so a
// reader may keep one and write it out without holding the registry's lock.
using DevicePtr = std::shared_ptr<const Device>;

// The object with exactly the keys id, name, ip, port, isLocal, status, url in this order.
void WriteDeviceJson(JsonWriter& w, const Device& d);
std::string EncodeDevice(const Device& d);

// "http://<ip>:<port>", with an IPv6 address in square brackets.
std::string DeviceURL(std::string_view ip, int port);

}  // namespace pelmor::server
