#pragma once
// The configuration record, its defaults, and its YAML file.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <yaml-cpp/yaml.h>

#include "common/error.h"

namespace pelmor::config {

struct ServerConfig {
  int64_t Port = 8080;
  std::string ListenAddr = "0.0.0.0";
  bool LanOnly = true;
};

struct TransferConfig {
  int64_t MaxFileSize = 10737418240;  // 10 GiB
  int64_t MaxConcurrent = 3;          // kept and written back only
  std::string ConflictPolicy = "rename";
};

struct SecurityConfig {
  // Empty, or an Argon2id PHC string; never a plain password.
  std::string Password;
  bool AllowRemoteUpload = false;

  // Empty clears the password; anything else is hashed with a fresh salt.
  Status SetPassword(std::string_view plain);
  // False when no password is set; otherwise whether candidate matches.
  bool VerifyPassword(std::string_view candidate) const;
};

struct FeaturesConfig {
  bool EnableDelete = false;
  bool AutoShutdown = false;
  int64_t ShutdownMinutes = 30;
};

// A YAML::Node whose assignment rebinds the handle. A plain YAML::Node
// assignment writes through into the node it already refers to, and so into
// every other Config copy that shares it. The content is read-only: replace
// the whole node, never edit it in place.
class SharedYamlNode : public YAML::Node {
 public:
  SharedYamlNode() = default;
  SharedYamlNode(const YAML::Node& n) : YAML::Node(n) {}  // NOLINT: implicit on purpose
  SharedYamlNode(const SharedYamlNode&) = default;
  SharedYamlNode& operator=(const SharedYamlNode& o) {
    reset(o);
    return *this;
  }
  SharedYamlNode& operator=(const YAML::Node& o) {
    reset(o);
    return *this;
  }
};

struct StorageBackendConfig {
  std::string Name;
  std::string Type;
  std::string RootPath;
  SharedYamlNode Options;  // a mapping, or null when there are none
};

struct StorageConfig {
  std::string Default = "local";
  std::vector<StorageBackendConfig> Backends;

  std::string GetRootPath() const;
  void SetRootPath(const std::string& path);
};

struct Config {
  ServerConfig Server;
  TransferConfig Transfer;
  SecurityConfig Security;
  FeaturesConfig Features;
  StorageConfig Storage;

  // Writes the record to path (folder created, mode 0600).
  Status Save(const std::string& path) const;
};

Config DefaultConfig();
std::string GetConfigPath();
// GetConfigPath for a given executable path and home folder (either may be
// empty when unknown).
std::string ConfigPathFor(std::string_view executablePath, std::string_view home);
Result<Config> Load(const std::string& path);

// The exact YAML text Save writes.
std::string Marshal(const Config& c);

}  // namespace pelmor::config
