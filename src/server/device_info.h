#pragma once
// The record form of another server's "/api/info" answer, read when this
// server fetches it and written back unchanged when it passes it on.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json_writer.h"

namespace pelmor::server {

struct DeviceInfo {
  bool Running = false;
  std::string SharedDir;
  std::optional<std::vector<std::string>> URLs;         // absent: written as null
  int64_t ShutdownRemaining = 0;
  std::optional<std::map<std::string, bool>> Features;  // absent: written as null

  bool operator==(const DeviceInfo&) const = default;
};

// Decodes the first JSON value of body. The members running, shared_dir,
// urls, shutdown_remaining and features are read, others ignored; a missing
// or null member leaves its field empty. A value of the wrong type is an error.
Result<DeviceInfo> ReadDeviceInfo(std::string_view body);

// The object with the keys running, shared_dir, urls, shutdown_remaining,
// features in this order (the features' own keys in lexical order).
void WriteDeviceInfoJson(JsonWriter& w, const DeviceInfo& info);
std::string EncodeDeviceInfo(const DeviceInfo& info);

}  // namespace pelmor::server
