#pragma once
// The running service: the router with its routes, the HTTP server and every
// service object. Built once by New, started on a background thread, stopped
// by a signal or by its own auto-shutdown timer.
//
// Every thread of the process, who starts it and how it stops. The one stop
// idiom: a flag set under a mutex, a wake-up (condition variable, eventfd or
// closed socket), then join (or, for the detached ones, a count waited for).
//   main thread (app/main.cpp)          waits for SIGINT/SIGTERM in sigwait,
//                                       then Shutdown and _Exit.
//   server thread (app/main.cpp)        runs Server::Start, blocked in
//                                       ListenAndServe until Shutdown; detached.
//   event loops, one per core           started by HttpServer::ListenAndServe;
//     (net/event_loop.h)                answer the quick routes themselves;
//                                       end once closing and their connections
//                                       are gone; joined by ~HttpServer.
//   HTTP workers (net/worker_pool.h)    started on demand for a request that
//                                       may block (a route not quick), at
//                                       most ServerLimits::maxWorkers; end
//                                       after 10 s without work; counted
//                                       down by ~WorkerPool.
//   mDNS responder: start-up and one    started by mdns::Service; Stop sets
//     receiver per socket               the flag, signals the wake pipe, joins.
//   mDNS browse collector (per browse)  lives for one Browse call; joined.
//   device discovery loop               started by DeviceService; Shutdown
//     (device_service.cpp)              cancels it; joined by its destructor.
//   device probes, one per device       started per discovery round; joined or
//                                       reaped (reapStragglers).
//   download-token sweeper              started by NewTokenManager; flag and
//                                       condition variable, joined.
//   leftover sweep (server.cpp)         one walk of the share at start, beside
//                                       serving; Shutdown requests its stop;
//                                       joined by ~Server.
//   request log writer                  started by Server::New (LogBatch); its
//     (server/log_batch.h)              destructor stops and joins it; lines
//                                       left are written by Shutdown.
//   auto-shutdown timer                 started per countdown; Stop sets the
//                                       flag and wakes it; detached.
//   desktop helper waiter               one per started program
//     (child_process.cpp)               (StartProgram); ends with the child.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "common/error.h"
#include "config/config_store.h"
#include "net/request.h"
#include "http/answers.h"
#include "server/router.h"

namespace pelmor::http { class HttpServer; }
namespace pelmor::fileops { class FileManager; class ResumableStore; }
namespace pelmor::mdns { class Service; }
namespace pelmor::capabilities { class Manager; }
namespace pelmor::archive { class CrcCache; }
namespace pelmor::config { class PasswordVerifier; }
namespace pelmor::thumbs { class Thumbnailer; }

namespace pelmor::server {

class DavService;
class DeviceService;
class TokenManager;
class AutoShutdownTimer;
class LogBatch;
class PasswordBackoff;
class QuickThumbnails;

class Server {
 public:
  using Clock = std::chrono::steady_clock;

  // Builds everything; neither listens nor advertises.
  static std::unique_ptr<Server> New(std::shared_ptr<config::ConfigStore> config);
  ~Server();

  // Serves until shut down; returns the listener's error or "http: Server closed".
  Status Start();
  // Orderly stop; waits for open requests until the deadline.
  Status Shutdown(Clock::time_point deadline);
  // Seconds until the pending auto-shutdown, or -1 when none is pending.
  int64_t GetShutdownRemaining() const;
  void UpdateAutoShutdown(bool enabled, int64_t minutes);
  void SetOnShutdown(std::function<void()> hook);

  // Test seam: how long one configured "minute" of auto-shutdown lasts.
  void SetMinuteForTesting(std::chrono::nanoseconds minute);

  Router& router() { return router_; }

 private:
  explicit Server(std::shared_ptr<config::ConfigStore> config);

  void setupRoutes();
  void setupStaticFiles();
  void setupDevProxy();
  void autoShutdownAction();
  // Starts a countdown of `minutes`; shutdownMutex_ must be held.
  void armAutoShutdownLocked(int64_t minutes);
  void startLeftoverSweep();

  // Middleware (middleware.cpp).
  void corsMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next);
  void lanOnlyMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next);
  void basicAuthMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next);
  void localhostOnlyMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next);
  void downloadAuthMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next);
  void tusVersionMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next);     // handlers_tus.cpp
  void uploadAllowedMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next);  // handlers_tus.cpp
  // The password for /dav/: every refusal carries the Basic challenge, so
  // desktop clients ask for it.
  void davAuthMiddleware(http::Request& r, http::ResponseWriter& w, const Next& next);
  // Whether the request comes from the serving machine itself, as the
  // localhost-only guard decides it.
  bool fromServingMachine(const http::Request& r) const;
  // The password check shared by the two guards above; answers 401 (with a
  // Basic challenge when challenge is set) or 429 itself.
  bool checkPassword(http::Request& r, http::ResponseWriter& w, bool challenge);
  // Whether checkPassword answers this request without an Argon2id check.
  bool passwordAnswersAtOnce(const http::Request& r);

  // Handlers, one file per concern.
  void handleAuthStatus(http::Request& r, http::ResponseWriter& w);      // handlers_auth.cpp
  void handleGetInfo(http::Request& r, http::ResponseWriter& w);         // handlers_info.cpp
  void handleGetLocalInfo(http::Request& r, http::ResponseWriter& w);    // handlers_info.cpp
  void handleUpdateConfig(http::Request& r, http::ResponseWriter& w);    // handlers_config.cpp
  void handleGetFiles(http::Request& r, http::ResponseWriter& w);        // handlers_files.cpp
  void handleUpload(http::Request& r, http::ResponseWriter& w);          // handlers_upload.cpp
  void handleTusCreate(http::Request& r, http::ResponseWriter& w);       // handlers_tus.cpp
  void handleTusHead(http::Request& r, http::ResponseWriter& w);         // handlers_tus.cpp
  void handleTusPatch(http::Request& r, http::ResponseWriter& w);        // handlers_tus.cpp
  void handleTusDelete(http::Request& r, http::ResponseWriter& w);       // handlers_tus.cpp
  void patchUpload(http::Request& r, http::ResponseWriter& w, std::string_view id, int64_t offset, int status);
  void handleDeleteFile(http::Request& r, http::ResponseWriter& w);      // handlers_files.cpp
  void handleDownloadFile(http::Request& r, http::ResponseWriter& w);    // handlers_download.cpp
  void handleDownloadToken(http::Request& r, http::ResponseWriter& w);   // handlers_token.cpp
  void handleMkdir(http::Request& r, http::ResponseWriter& w);           // handlers_fileops.cpp
  void handleMove(http::Request& r, http::ResponseWriter& w);            // handlers_fileops.cpp
  void handleDeleteRecursive(http::Request& r, http::ResponseWriter& w); // handlers_fileops.cpp
  void handleArchive(http::Request& r, http::ResponseWriter& w);         // handlers_archive.cpp
  void handleThumbnail(http::Request& r, http::ResponseWriter& w);       // handlers_thumbnail.cpp
  // Whether the event loop may answer a thumbnail request: its password
  // needs no hash and the thumbnail is in memory, checked lately (noted in
  // the request for the handler).
  bool thumbnailAtOnce(http::Request& r);                                 // handlers_thumbnail.cpp
  void handleOpenSharedDir(http::Request& r, http::ResponseWriter& w);   // handlers_desktop.cpp
  void handleSelectDir(http::Request& r, http::ResponseWriter& w);       // handlers_desktop.cpp
  void handleGetDevices(http::Request& r, http::ResponseWriter& w);      // handlers_devices.cpp
  void handleGetDeviceInfo(http::Request& r, http::ResponseWriter& w);   // handlers_devices.cpp

  std::shared_ptr<config::ConfigStore> config_;
  std::unique_ptr<LogBatch> requestLog_;  // before router_: its middleware writes here
  Router router_;
  std::unique_ptr<http::HttpServer> srv_;
  std::unique_ptr<fileops::FileManager> fileManager_;
  std::unique_ptr<fileops::ResumableStore> uploads_;  // resumable uploads, on top of fileManager_
  std::unique_ptr<mdns::Service> mdnsService_;
  std::unique_ptr<DeviceService> deviceService_;
  std::unique_ptr<capabilities::Manager> capManager_;
  std::unique_ptr<TokenManager> tokenManager_;
  std::unique_ptr<config::PasswordVerifier> passwordVerifier_;
  std::unique_ptr<PasswordBackoff> passwordBackoff_;
  std::string hostName_;  // this machine's own host name, for the Host check
  std::unique_ptr<archive::CrcCache> crcCache_;  // CRC-32s of archived files, across requests
  std::unique_ptr<thumbs::Thumbnailer> thumbnailer_;
  std::unique_ptr<QuickThumbnails> quickThumbs_;  // what the event loop may answer itself
  std::unique_ptr<DavService> dav_;  // the share over WebDAV at /dav/
  std::jthread leftoverSweep_;  // after fileManager_: joined before it goes

  // Auto-shutdown state, guarded by shutdownMutex_.
  mutable std::mutex shutdownMutex_;
  std::unique_ptr<AutoShutdownTimer> shutdownTimer_;
  std::chrono::system_clock::time_point shutdownAt_{};  // zero: none pending
  std::function<void()> onShutdown_;
  bool autoShutdownRunning_ = false;  // the countdown's stop and hook are under way
  std::condition_variable autoShutdownDone_;
  std::chrono::nanoseconds minute_ = std::chrono::minutes(1);
};

}  // namespace pelmor::server
