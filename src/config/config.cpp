/*
 * Builds the default record, finds where the config file lives, reads and changes the root path of
 * the chosen storage backend, and turns the record into the YAML text that Save writes.
 * ConfigPathFor prefers a config.yaml beside the executable and otherwise uses the per-user path
 * under HOME. Marshal writes the sections in a fixed order through YamlWriter. Save creates the
 * folder first, then marshals, then writes the file atomically.
 */
#include "config/config.h"

#include <cstdlib>
#include <exception>
#include <filesystem>

#include <sys/stat.h>
#include <unistd.h>

#include "config/file_io.h"
#include "config/yaml_writer.h"

namespace pelmor::config {
namespace {

// HOME, or empty when it is unset or empty.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  return home ? home : "";
}

// home joined with rest; rest alone (relative) when home is unknown.
std::string UnderHome(std::string_view home, std::string_view rest) {
  if (home.empty()) return std::string(rest);
  // lexically_normal folds extra separators: home "/home/a/" and rest "Pelmor" give
  // "/home/a/Pelmor".
  return (std::filesystem::path(home) / rest).lexically_normal().string();
}

// The running executable with links resolved, or empty when unknown.
std::string ExecutablePath() {
  std::error_code ec;
  // This link exists only where Linux procfs is mounted; elsewhere ec is set and the result is
  // empty.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "" : exe.string();
}

}  // namespace

Config DefaultConfig() {
  Config c;
  StorageBackendConfig local;
  local.Name = "local";
  local.Type = "local";
  // With HOME unset this root is the relative "Pelmor", so it depends on the working directory at
  // the time of use.
  local.RootPath = UnderHome(HomeDir(), "Pelmor");
  c.Storage.Backends.push_back(std::move(local));
  return c;
}

std::string ConfigPathFor(std::string_view executablePath, std::string_view home) {
  if (!executablePath.empty()) {
    const std::string beside =
        (std::filesystem::path(executablePath).parent_path() / "config.yaml").lexically_normal().string();
    struct stat st{};
    // Only existence is checked, so any entry with this name wins, even a directory.
    if (::stat(beside.c_str(), &st) == 0) return beside;
  }
  return UnderHome(home, ".config/pelmor/config.yaml");
}

std::string GetConfigPath() { return ConfigPathFor(ExecutablePath(), HomeDir()); }

std::string StorageConfig::GetRootPath() const {
  for (const auto& b : Backends) {
    // The first backend whose Name matches Default is used, and later duplicates are ignored; with
    // no match the first backend stands in.
    if (b.Name == Default) return b.RootPath;
  }
  return Backends.empty() ? "" : Backends.front().RootPath;
}

void StorageConfig::SetRootPath(const std::string& path) {
  for (auto& b : Backends) {
    if (b.Name == Default) {
      b.RootPath = path;
      return;
    }
  }
  // With no backends at all, the path is dropped and nothing changes.
  if (!Backends.empty()) Backends.front().RootPath = path;
}

std::string Marshal(const Config& c) {
  YamlWriter w;
  w.Open(0, "server");
  w.Int(4, "port", c.Server.Port);
  w.String(4, "listen_addr", c.Server.ListenAddr);
  w.Bool(4, "lan_only", c.Server.LanOnly);
  w.Open(0, "transfer");
  w.Int(4, "max_file_size", c.Transfer.MaxFileSize);
  w.Int(4, "max_concurrent", c.Transfer.MaxConcurrent);
  w.String(4, "conflict_policy", c.Transfer.ConflictPolicy);
  w.Open(0, "security");
  w.String(4, "password", c.Security.Password);
  w.Bool(4, "allow_remote_upload", c.Security.AllowRemoteUpload);
  w.Open(0, "features");
  w.Bool(4, "enable_delete", c.Features.EnableDelete);
  w.Bool(4, "auto_shutdown", c.Features.AutoShutdown);
  w.Int(4, "shutdown_minutes", c.Features.ShutdownMinutes);
  w.Open(0, "storage");
  w.String(4, "default", c.Storage.Default);
  if (c.Storage.Backends.empty()) {
    // An empty list is written as an explicit empty sequence; if the key were missing, Load would
    // keep the default local backend instead of none.
    w.Node(4, "backends", YAML::Node(YAML::NodeType::Sequence));
  } else {
    w.Open(4, "backends");
    for (const auto& b : c.Storage.Backends) {
      w.Item(8);
      w.String(10, "name", b.Name);
      w.String(10, "type", b.Type);
      w.String(10, "root_path", b.RootPath);
      const YAML::Node& options = b.Options;
      // Null or empty options are left out, and Load reads an empty mapping as none anyway.
      if (options.IsMap() && options.begin() != options.end()) w.Node(10, "options", options);
    }
  }
  return w.Text();
}

Status Config::Save(const std::string& path) const {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  if (!dir.empty()) {
    // A bare file name has no folder part, so no mkdir is done and the file lands in the working
    // directory.
    if (auto s = MkdirAll(dir, 0755); !s) return Fail(s.error().Wrap("create config dir"));
  }
  std::string text;
  try {
    text = Marshal(*this);
  } catch (const std::exception& e) {
    return Fail(std::string("marshal config: ") + e.what());
  }
  // Mode 0600 keeps the password hash readable by the owner only.
  if (auto s = WriteFileAtomic(path, text, 0600); !s) return Fail(s.error().Wrap("write config file"));
  return {};
}

}  // namespace pelmor::config
