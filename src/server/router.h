#pragma once
// Routes by method and path. ":name" matches one segment, "*name" the rest
// of the path (slash included). Paths are matched after percent-decoding,
// case-sensitively and without cleaning. A path that misses a route of its
// method only by a trailing slash is redirected (301 for GET, 307 otherwise)
// before any middleware runs. A HEAD request without a HEAD route of its own
// runs the GET route. Everything else that matches nothing goes through the
// global middleware to the fallback; there is no 405.

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "net/request.h"
#include "http/answers.h"

namespace pelmor::server {

using Next = std::function<void()>;
using Handler = std::function<void(http::Request&, http::ResponseWriter&)>;
using Middleware = std::function<void(http::Request&, http::ResponseWriter&, const Next&)>;
// Whether a route (its guards included) answers a request at once, never
// waiting for disk, a child process or a password hash. Routes without one
// may block: the engine sends their requests to its worker pool. The test
// sees the route's parameters, and may leave what it found for the handler
// in Request::found.
using QuickTest = std::function<bool(http::Request&)>;

class Router;

// Routes under a common prefix sharing middleware.
class RouteGroup {
 public:
  RouteGroup(Router& router, std::string prefix, std::vector<Middleware> middleware)
      : router_(router), prefix_(std::move(prefix)), middleware_(std::move(middleware)) {}
  void Use(Middleware m) { middleware_.push_back(std::move(m)); }
  void Handle(std::string_view method, std::string_view path, std::vector<Middleware> guards, Handler h,
              QuickTest quick = {});
  void GET(std::string_view path, Handler h) { Handle("GET", path, {}, std::move(h)); }

 private:
  Router& router_;
  std::string prefix_;
  std::vector<Middleware> middleware_;
};

class Router {
 public:
  Router();
  ~Router();

  // Global middleware: runs for every routed request and the fallback.
  void Use(Middleware m);
  void Handle(std::string_view method, std::string_view path, std::vector<Middleware> chain, Handler h,
              QuickTest quick = {});
  RouteGroup Group(std::string prefix, std::vector<Middleware> middleware = {});
  void SetFallback(Handler h, QuickTest quick = {});

  // Whether Serve answers this request at once: by a quick route, a
  // trailing-slash redirect, or the fallback when it is quick. The global
  // middleware must itself never wait. A route found is noted in the
  // request with its parameters, and Serve runs it without a second search.
  bool Quick(http::Request& r) const;

  // Entry point for the connection layer.
  void Serve(http::Request& r, http::ResponseWriter& w) const;

  // Looks a path up: the handler chain and parameters, or a redirect target.
  struct Match;

 private:
  struct Node;
  struct Route;
  // The route Serve runs for the request, its parameters filled in; null
  // when none matches.
  const Route* find(http::Request& r) const;
  const Node* treeOf(std::string_view method) const;
  std::vector<Middleware> global_;
  std::vector<std::pair<std::string, std::unique_ptr<Node>>> trees_;  // per method
  Handler fallback_;
  QuickTest fallbackQuick_;
};

}  // namespace pelmor::server
