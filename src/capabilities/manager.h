#pragma once
// What a caller may do, from its address and the configuration.

#include <map>
#include <string>
#include <string_view>

#include "config/config.h"

namespace pelmor::capabilities {

using Features = std::map<std::string, bool>;

class Manager {
 public:
  // The ten flags for the caller at clientIP.
  Features GetFeatures(std::string_view clientIP, const config::Config& cfg) const;
  // Loopback (127.0.0.0/8, its IPv4-mapped form, ::1); false for text that is no address.
  static bool canAccessLocalhost(std::string_view clientIP);
  static bool canUpload(std::string_view clientIP, const config::Config& cfg);
};

}  // namespace pelmor::capabilities
