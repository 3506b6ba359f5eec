#pragma once
// The HTTP/1.1 server: a dual-stack TCP listener, keep-alive, a 1 MiB
// request-head limit (431), a connection cap (503 past it) and graceful
// shutdown.
//
// Threads: one event loop per core (event_loop.h) holds every connection
// between requests, accepts, reads request heads and answers the quick
// requests (QuickTest) itself; a bounded worker pool (worker_pool.h) runs the
// handlers that may block, threads started on demand and retired when idle.
// A worker keeps the connection it answered for a moment (keepOnWorker) and
// answers a request that follows at once itself.
// No thread is made per connection.
//
// Time limits: the request head must arrive within headTimeout of its first
// byte; a kept-alive connection idle for idleTimeout is closed; while a body
// is read or an answer written, the transfer is cut off only when no byte
// moves for progressTimeout, so large uploads and downloads on slow networks
// complete.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "net/request.h"
#include "net/response_writer.h"

namespace pelmor::http {

struct ServerLimits {
  size_t headerLimit = 1 << 20;
  std::chrono::milliseconds headTimeout{30000};
  std::chrono::milliseconds idleTimeout{30000};
  std::chrono::milliseconds progressTimeout{30000};
  // Connections served at once; past it a new one is answered 503 and
  // closed. 0: the descriptor limit less a reserve for files and the rest.
  size_t maxConnections = 0;
  // Handlers running at once; more requests wait in line for a thread.
  size_t maxWorkers = 512;
  // A worker thread without work for this long ends.
  std::chrono::milliseconds workerIdle{10000};
  // How long a worker that answered a request waits on its connection for
  // the next one before handing it back to the loop (0: not at all). Only
  // while the pool has a thread to spare.
  std::chrono::milliseconds keepOnWorker{10};
};

// The connection cap for a descriptor limit: a quarter of it, at most 1024,
// is kept for files, listings and the other descriptors of the process.
size_t ConnectionCapFor(size_t descriptorLimit);

using RequestHandler = std::function<void(Request&, ResponseWriter&)>;
// Whether the handler answers a request (one without a body) at once, never
// waiting for disk, a child process, a password hash or a lock held long.
// Such requests are answered on the event loop itself, with no hand-off to
// a worker; every other request goes to the pool. What it looked up may be
// left in the request for the handler (Request::route, Request::found).
using QuickTest = std::function<bool(Request&)>;

struct Connection;
class EventLoop;
class WorkerPool;

// The closed-server error that ListenAndServe returns after Shutdown.
extern const ErrorIdentity ErrServerClosed;

class HttpServer {
 public:
  HttpServer(std::string address, RequestHandler handler, ServerLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Opens the listener on "host:port" and serves until Shutdown; returns the
  // listener's error or ErrServerClosed.
  Status ListenAndServe();
  // Closes the listener, closes idle connections and waits for the others
  // to finish their request; "context deadline exceeded" when the deadline
  // passes first. Safe to call more than once.
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

  // The port actually bound (useful with port 0), or 0 before listening.
  int BoundPort() const;
  // Before ListenAndServe: which requests the event loops answer themselves
  // (none without it).
  void SetQuickTest(QuickTest quick) { quick_ = std::move(quick); }

  // Called by connections (connection.cpp) and event loops (event_loop.cpp).
  struct ConnSlot;
  bool Closing() const;
  const RequestHandler& handler() const { return handler_; }
  const ServerLimits& limits() const { return limits_; }
  const QuickTest& quickTest() const { return quick_; }

 private:
  friend class EventLoop;
  Status Listen();
  // Counts a new connection in; false past the cap.
  bool Admit();
  uint64_t NextConnectionId();
  // Closes the connection and counts it out.
  void Release(std::unique_ptr<Connection> c);
  // Answers the arrived requests on a worker; then back to the loop.
  void ServeOnWorker(EventLoop& loop, std::unique_ptr<Connection> c);
  // Whether a worker may wait a moment on the connection it answered;
  // true counts it in keptOnWorkers_, which the caller counts out.
  bool KeepOnWorker();
  bool Destroying() const;

  std::string address_;
  RequestHandler handler_;
  QuickTest quick_;
  ServerLimits limits_;

  mutable std::mutex mutex_;
  std::condition_variable changed_;
  int listenFd_ = -1;
  int boundPort_ = 0;
  // Set under mutex_ (waiters watch them), read without it: every request
  // asks, from every worker.
  std::atomic<bool> closing_ = false;
  std::atomic<bool> destroying_ = false;
  bool listenerClosed_ = false;
  uint64_t nextId_ = 2;  // 0 and 1 name the listener and the wake-up in a loop
  size_t live_ = 0;      // connections open
  // The most open since memory was last handed back; a crowd this large
  // is worth a trim once it has gone.
  size_t peakLive_ = 0;
  static constexpr size_t kTrimAfterConnections = 1000;
  size_t maxConnections_ = 0;
  // Connections on workers (id, socket), to be cut when destroyed; as many
  // as there are workers, so a short vector.
  std::vector<std::pair<uint64_t, int>> busyFds_;
  std::unique_ptr<WorkerPool> workers_;
  std::atomic<size_t> keptOnWorkers_ = 0;  // workers waiting on a connection they answered
  std::vector<std::unique_ptr<EventLoop>> loops_;
  std::vector<std::thread> loopThreads_;
};

// A connection served whole on the caller's thread (ServeConnection, for
// tests and fuzzing); the server itself uses Connection (connection.h).
struct HttpServer::ConnSlot {
  uint64_t id = 0;
  int fd = -1;
  bool idle = false;
};

}  // namespace pelmor::http
