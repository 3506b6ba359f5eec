// The process entry point: command line, configuration, the security gate,
// the shared folder, then the server on its own thread until a signal.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "app/command_line.h"
#include "fileops/make_dir_all.h"
#include "common/process_log.h"
#include "config/config.h"
#include "config/config_store.h"
#include "server/server.h"

using namespace pelmor;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = app::ParseCommandLine(args, argv[0]);
  if (!parsed.options) {
    fputs(parsed.stderrText.c_str(), stderr);
    return parsed.exitCode;
  }
  const app::CommandLine& opts = *parsed.options;

  // Signals go to the one thread that waits for them; block them before any
  // other thread exists so none of those receives one.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A client that goes away mid-answer must not end the process.
  signal(SIGPIPE, SIG_IGN);
  // Every connection is a descriptor: take all the system allows this
  // process (the server keeps its connection cap below it).
  if (rlimit nofile{}; getrlimit(RLIMIT_NOFILE, &nofile) == 0 && nofile.rlim_cur < nofile.rlim_max) {
    nofile.rlim_cur = nofile.rlim_max;
    setrlimit(RLIMIT_NOFILE, &nofile);
  }

  std::string configPath = opts.configPath.empty() ? config::GetConfigPath() : opts.configPath;
  auto loaded = config::Load(configPath);
  if (!loaded) LogFatal("Failed to load config: " + loaded.error().message());
  config::Config cfg = std::move(*loaded);
  if (opts.port > 0) cfg.Server.Port = opts.port;

  if (!cfg.Server.LanOnly && cfg.Security.Password.empty()) {
    PrintOut("❌ 安全错误: 远程访问模式 (lan_only=false) 必须设置密码\n");
    PrintOut("   请在配置文件中设置 password 字段\n");
    return 1;
  }

  std::string sharedDir = cfg.Storage.GetRootPath();
  if (auto st = fileops::MakeDirAll(sharedDir, 0755); !st)
    LogFatal("Failed to create shared directory: " + st.error().message());

  PrintOut("📁 Shared directory: " + sharedDir + "\n");
  PrintOut("🔧 Config file: " + configPath + "\n");
  if (cfg.Server.LanOnly) {
    PrintOut("🔒 Access mode: LAN only\n");
  } else {
    PrintOut("🌐 Access mode: Remote (password protected)\n");
    PrintOut("⚠️  mDNS: disabled (remote mode)\n");
  }

  auto store = std::make_shared<config::ConfigStore>(std::move(cfg), configPath);
  auto srv = server::Server::New(store);

  std::thread([&srv] {
    if (auto st = srv->Start(); !st) LogLine("Server error: " + st.error().message());
  }).detach();

  int sig = 0;
  sigwait(&signals, &sig);
  // Further signals stay blocked and pending: they cannot cut the grace short.

  PrintOut("\n🛑 Shutting down server...\n");
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (auto st = srv->Shutdown(deadline); !st) LogLine("Server forced to shutdown: " + st.error().message());
  PrintOut("✅ Server exited\n");
  // Connections still open are dropped with the process; their threads must
  // not see the server torn down under them.
  std::_Exit(0);
}
