#include "server/server.h"

#include <unistd.h>

#include <cstdlib>
#include <limits>

#include "archive/crc_cache.h"
#include "capabilities/manager.h"
#include "common/process_log.h"
#include "config/password_verifier.h"
#include "fileops/file_manager.h"
#include "fileops/resumable_store.h"
#include "net/http_server.h"
#include "mdns/service.h"
#include "server/auto_shutdown_timer.h"
#include "server/dav_service.h"
#include "server/device_service.h"
#include "server/log_batch.h"
#include "server/password_backoff.h"
#include "server/quick_thumbnails.h"
#include "server/request_log.h"
#include "server/security_headers.h"
#include "server/token_manager.h"
#include "server/thumbnail_service.h"
#include "thumbs/thumbnailer.h"

namespace pelmor::server {

namespace {

constexpr std::chrono::seconds kTokenLifetime{300};
// The longest a request's log line waits to be written with others.
constexpr std::chrono::milliseconds kLogDelay{20};
// Thumbnails the event loop gives from memory: a few hundred grid ones, each
// trusted without a fresh look at its file for at most this long.
constexpr int64_t kQuickThumbBytes = 4LL * 1024 * 1024;
constexpr std::chrono::seconds kQuickThumbValidity{1};
// A resumable upload without progress for this long is removed.
constexpr std::chrono::seconds kResumableLifetime{24 * 60 * 60};

// minutes * minute, or the largest duration when that does not fit.
std::chrono::nanoseconds ScaledMinutes(int64_t minutes, std::chrono::nanoseconds minute) {
  const int64_t max = std::numeric_limits<int64_t>::max();
  if (minute.count() > 0 && minutes > max / minute.count()) return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(minutes * minute.count());
}

}  // namespace

Server::Server(std::shared_ptr<config::ConfigStore> config) : config_(std::move(config)) {}

Server::~Server() {
  std::lock_guard lock(shutdownMutex_);
  if (shutdownTimer_) shutdownTimer_->Stop();
}

std::unique_ptr<Server> Server::New(std::shared_ptr<config::ConfigStore> config) {
  std::unique_ptr<Server> s(new Server(config));
  // Recovery first, so it also catches failures of the request log.
  s->router_.Use(NewRecoveryMiddleware());
  s->requestLog_ = std::make_unique<LogBatch>(STDOUT_FILENO, kLogDelay);
  s->router_.Use(NewRequestLogMiddleware(s->requestLog_.get()));
  s->fileManager_ = fileops::NewFileManager(config->Get()->Storage.GetRootPath());
  s->uploads_ = std::make_unique<fileops::ResumableStore>(*s->fileManager_, kResumableLifetime);
  s->mdnsService_ = mdns::NewService();
  s->deviceService_ = NewDeviceService();
  s->capManager_ = std::make_unique<capabilities::Manager>();
  s->tokenManager_ = NewTokenManager(kTokenLifetime);
  s->passwordVerifier_ = std::make_unique<config::PasswordVerifier>();
  s->passwordBackoff_ = std::make_unique<PasswordBackoff>();
  char host[256] = {};
  if (gethostname(host, sizeof host - 1) == 0) s->hostName_ = host;
  s->crcCache_ = std::make_unique<archive::CrcCache>();
  s->thumbnailer_ = NewThumbnailer();
  s->quickThumbs_ = std::make_unique<QuickThumbnails>(*s->fileManager_, kQuickThumbBytes, kQuickThumbValidity);
  s->setupRoutes();
  return s;
}

void Server::setupRoutes() {
  auto cfg = config_->Get();
  auto bind = [this](auto method) {
    return [this, method](http::Request& r, http::ResponseWriter& w) { (this->*method)(r, w); };
  };
  auto guard = [this](auto method) -> Middleware {
    return [this, method](http::Request& r, http::ResponseWriter& w, const Next& next) {
      (this->*method)(r, w, next);
    };
  };

  router_.Use(guard(&Server::corsMiddleware));
  if (cfg->Server.LanOnly) router_.Use(guard(&Server::lanOnlyMiddleware));

  // Answers made from memory: the event loop gives them at once.
  const QuickTest always = [](const http::Request&) { return true; };
  const QuickTest passwordAtOnce = [this](const http::Request& r) { return passwordAnswersAtOnce(r); };
  router_.Handle("GET", "/api/auth/status", {}, bind(&Server::handleAuthStatus), always);

  auto api = router_.Group("/api", {guard(&Server::basicAuthMiddleware)});
  auto local = guard(&Server::localhostOnlyMiddleware);
  api.Handle("GET", "/info", {}, bind(&Server::handleGetInfo), passwordAtOnce);
  api.Handle("GET", "/local/info", {}, bind(&Server::handleGetLocalInfo), passwordAtOnce);
  api.Handle("GET", "/devices", {}, bind(&Server::handleGetDevices));
  api.Handle("GET", "/devices/:deviceId/info", {}, bind(&Server::handleGetDeviceInfo));
  api.Handle("GET", "/files", {}, bind(&Server::handleGetFiles));
  api.Handle("GET", "/thumbnail/*name", {}, bind(&Server::handleThumbnail),
             [this](http::Request& r) { return thumbnailAtOnce(r); });
  api.Handle("GET", "/download-token", {}, bind(&Server::handleDownloadToken));
  api.Handle("POST", "/upload", {}, bind(&Server::handleUpload));
  // Resumable uploads: the version check comes first so that every answer,
  // a refused password too, carries the protocol header.
  auto uploads = router_.Group("/api/uploads", {guard(&Server::tusVersionMiddleware),
                                                guard(&Server::basicAuthMiddleware),
                                                guard(&Server::uploadAllowedMiddleware)});
  uploads.Handle("POST", "", {}, bind(&Server::handleTusCreate));
  uploads.Handle("HEAD", "/:id", {}, bind(&Server::handleTusHead));
  uploads.Handle("PATCH", "/:id", {}, bind(&Server::handleTusPatch));
  uploads.Handle("DELETE", "/:id", {}, bind(&Server::handleTusDelete));
  api.Handle("POST", "/mkdir", {}, bind(&Server::handleMkdir));
  api.Handle("POST", "/open_dir", {local}, bind(&Server::handleOpenSharedDir));
  api.Handle("POST", "/select_dir", {local}, bind(&Server::handleSelectDir));
  api.Handle("PUT", "/config", {local}, bind(&Server::handleUpdateConfig));
  if (cfg->Features.EnableDelete) {
    api.Handle("DELETE", "/files/*filename", {local}, bind(&Server::handleDeleteFile));
    // A move removes a name, so it needs what a deletion needs.
    api.Handle("POST", "/move", {local}, bind(&Server::handleMove));
  }

  // WebDAV: LAN-only from above, the password with its challenge here, the
  // other guards by effect inside the service.
  dav_ = std::make_unique<DavService>(config_, *fileManager_,
                                      [this](const http::Request& r) { return fromServingMachine(r); });
  auto dav = router_.Group("/dav", {guard(&Server::davAuthMiddleware)});
  for (auto method : DavService::Methods())
    dav.Handle(method, "/*path", {}, [this](http::Request& r, http::ResponseWriter& w) { dav_->Serve(r, w); });

  router_.Handle("GET", "/files/*filename", {guard(&Server::downloadAuthMiddleware)},
                 bind(&Server::handleDownloadFile));
  // Archives are downloads: the password or a download token, as above.
  for (const char* method : {"GET", "HEAD"})
    router_.Handle(method, "/api/archive", {guard(&Server::downloadAuthMiddleware)}, bind(&Server::handleArchive));

  const char* dev = std::getenv("DEV_MODE");
  const char* vite = std::getenv("VITE_DEV");
  bool devMode = (dev && std::string_view(dev) == "true") || (vite && std::string_view(vite) == "true");
  if (devMode) setupDevProxy();
  else setupStaticFiles();
}

Status Server::Start() {
  auto cfg = config_->Get();
  std::string address = cfg->Server.ListenAddr + ":" + std::to_string(cfg->Server.Port);
  http::HttpServer* srv;
  {
    std::lock_guard lock(shutdownMutex_);
    srv_ = std::make_unique<http::HttpServer>(address, [this](http::Request& r, http::ResponseWriter& w) {
      // Here rather than in a middleware, so the router's own answers carry them too.
      SetResponseSecurityHeaders(w.Header());
      router_.Serve(r, w);
    });
    srv_->SetQuickTest([this](http::Request& r) { return router_.Quick(r); });
    srv = srv_.get();
  }
  startLeftoverSweep();
  if (size_t n = uploads_->SweepExpired(); n > 0)
    LogLine("removed " + std::to_string(n) + " expired resumable upload(s)");
  PrintOut("🚀 Pelmor server starting on http://" + address + "\n");
  if (cfg->Server.LanOnly) {
    auto st = mdnsService_->Register(static_cast<int>(cfg->Server.Port));
    if (!st) PrintOut("⚠️  mDNS registration failed: " + st.error().message() + "\n");
  }
  deviceService_->StartBackgroundDiscovery();
  PrintOut("📡 Background device discovery started\n");
  if (cfg->Features.AutoShutdown && cfg->Features.ShutdownMinutes > 0) {
    std::lock_guard lock(shutdownMutex_);
    armAutoShutdownLocked(cfg->Features.ShutdownMinutes);
  }
  auto served = srv->ListenAndServe();
  // A stop by the countdown ends with its hook: Start returns after it.
  std::unique_lock lock(shutdownMutex_);
  autoShutdownDone_.wait(lock, [&] { return !autoShutdownRunning_; });
  return served;
}

// Files of uploads a stopped server left unfinished hold no name, but they
// hold space. The walk covers the whole share, so it runs beside serving
// rather than before it; files written since this start belong to uploads
// under way and stay.
void Server::startLeftoverSweep() {
  std::lock_guard lock(shutdownMutex_);
  leftoverSweep_ = std::jthread([files = fileManager_.get(), since = std::chrono::system_clock::now()](
                                    std::stop_token stop) {
    if (size_t n = files->RemoveLeftovers({since, stop}); n > 0)
      LogLine("removed " + std::to_string(n) + " unfinished upload(s) left in the shared folder");
  });
}

void Server::armAutoShutdownLocked(int64_t minutes) {
  using std::chrono::system_clock;
  auto delay = ScaledMinutes(minutes, minute_);
  auto sysDelay = std::chrono::duration_cast<system_clock::duration>(delay);
  auto now = system_clock::now();
  shutdownAt_ = system_clock::time_point::max() - now < sysDelay ? system_clock::time_point::max() : now + sysDelay;
  PrintOut("⏰ Auto shutdown in " + std::to_string(minutes) + " minutes\n");
  shutdownTimer_ = std::make_unique<AutoShutdownTimer>(delay, [this] { autoShutdownAction(); });
}

void Server::autoShutdownAction() {
  {
    std::lock_guard lock(shutdownMutex_);
    autoShutdownRunning_ = true;
  }
  PrintOut("\n⏰ Auto shutdown triggered\n");
  (void)Shutdown(Clock::now() + std::chrono::seconds(5));
  std::function<void()> hook;
  {
    std::lock_guard lock(shutdownMutex_);
    hook = onShutdown_;
  }
  if (hook) hook();
  std::lock_guard lock(shutdownMutex_);
  autoShutdownRunning_ = false;
  autoShutdownDone_.notify_all();
}

Status Server::Shutdown(Clock::time_point deadline) {
  http::HttpServer* srv = nullptr;
  {
    std::lock_guard lock(shutdownMutex_);
    if (shutdownTimer_) {
      shutdownTimer_->Stop();
      shutdownTimer_.reset();
    }
    shutdownAt_ = {};
    srv = srv_.get();
    leftoverSweep_.request_stop();
  }
  mdnsService_->Shutdown();
  deviceService_->Shutdown();
  if (!srv) return {};
  auto st = srv->Shutdown(deadline);
  // The process may end right after: the lines of the requests served go out now.
  requestLog_->Flush();
  return st;
}

int64_t Server::GetShutdownRemaining() const {
  std::lock_guard lock(shutdownMutex_);
  if (shutdownAt_ == std::chrono::system_clock::time_point{}) return -1;
  auto left = std::chrono::duration<double>(shutdownAt_ - std::chrono::system_clock::now()).count();
  auto secs = static_cast<int64_t>(left);
  return secs < 0 ? 0 : secs;
}

void Server::UpdateAutoShutdown(bool enabled, int64_t minutes) {
  std::lock_guard lock(shutdownMutex_);
  if (shutdownTimer_) {
    shutdownTimer_->Stop();
    shutdownTimer_.reset();
  }
  shutdownAt_ = {};
  if (enabled && minutes > 0) {
    armAutoShutdownLocked(minutes);
  } else {
    PrintOut("⏰ Auto shutdown disabled\n");
  }
}

void Server::SetOnShutdown(std::function<void()> hook) {
  std::lock_guard lock(shutdownMutex_);
  onShutdown_ = std::move(hook);
}

void Server::SetMinuteForTesting(std::chrono::nanoseconds minute) {
  std::lock_guard lock(shutdownMutex_);
  minute_ = minute;
}

}  // namespace pelmor::server
