#pragma once
// One event loop of the HTTP server: a thread waiting on epoll for the
// connections it holds between requests: new ones from the shared listener,
// idle kept-alive ones, and ones whose request head is still arriving. Once
// a head is complete, a quick request (HttpServer's QuickTest) is answered
// here and its answer sent without waiting; any other request (or a head that
// cannot be served, or an answer the client is slow to take) goes with its
// connection to the worker pool, and comes back afterwards.
// Deadlines: the head within headTimeout of its first byte (of the accept
// for a new connection), the next request within idleTimeout.

#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "common/error.h"
#include "common/unique_fd.h"
#include "net/connection.h"

namespace pelmor::http {

class HttpServer;

class EventLoop {
 public:
  // lane: this loop's number, from 0 (Request::lane).
  EventLoop(HttpServer& server, int listenFd, int lane);
  ~EventLoop();
  EventLoop(const EventLoop&) = delete;
  EventLoop& operator=(const EventLoop&) = delete;

  Status Init();
  // Runs until the server is closing and no connection of this loop is left.
  void Run();

  // From any thread: look at the server's state again.
  void Wake();
  // From a worker: the connection waits here for its next request.
  void Return(std::unique_ptr<Connection> c);
  // From a worker: a connection of this loop was closed there.
  void Ended();

 private:
  using Clock = std::chrono::steady_clock;
  struct Entry {
    std::unique_ptr<Connection> conn;
    Clock::time_point deadline;
  };

  void AcceptAll(Clock::time_point now);
  void OnReadable(uint64_t key, Clock::time_point now);
  void TakeReturned(Clock::time_point now);
  void Expire(Clock::time_point now);
  void CloseIdle(bool all);
  void StopListening();
  void Watch(std::unique_ptr<Connection> c, Clock::time_point deadline, int op);
  void Dispatch(std::unique_ptr<Connection> c);

  HttpServer& server_;
  const int listenFd_;
  const int lane_;
  UniqueFd epfd_, wakeFd_;
  bool listening_ = false;
  Clock::time_point resumeListening_{};
  std::unordered_map<uint64_t, Entry> entries_;
  std::atomic<int> busy_{0};  // connections of this loop out on workers
  std::mutex returnedMutex_;
  std::vector<std::unique_ptr<Connection>> returned_;
  std::vector<char> scratch_ = std::vector<char>(64 * 1024);
};

}  // namespace pelmor::http
