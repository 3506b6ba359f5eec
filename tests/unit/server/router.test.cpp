/*
 * Checks that Router picks routes, runs middleware, redirects on a trailing slash and answers
 * Quick. The fixture registers global middleware, a /api group with middleware of its own,
 * handlers that echo their name and parameters, and a fallback. Serve builds a bare request, runs
 * it against a fake writer and returns the status, body, Location header and middleware trace. The
 * Quick tests build routers of their own: Quick must choose the route that Serve would run, and
 * whatever its test stores in the request must reach that route's guards and handler.
 */
#include "server/router.h"

#include <gtest/gtest.h>

#include "unit/server/fake_response_writer.h"

namespace pelmor::server {
namespace {

// One request's outcome, with the middleware that ran listed in order.
struct Served {
  int status;
  std::string body;
  std::string location;
  std::vector<std::string> trace;
};

class RouterTest : public ::testing::Test {
 protected:
  RouterTest() {
    // Records itself and then passes the request on; a middleware that did not call next would end
    // the request there.
    router.Use([this](http::Request&, http::ResponseWriter&, const Next& next) {
      trace.push_back("global");
      next();
    });
    // Makes a handler that answers 200 with its name and then each parameter as key=value, so one
    // body shows both the route chosen and what it captured.
    auto named = [this](std::string name) {
      return [this, name](http::Request& r, http::ResponseWriter& w) {
        std::string out = name;
        for (const auto& [k, v] : r.params) out += " " + k + "=" + v;
        http::WriteText(w, 200, out);
      };
    };
    router.Handle("GET", "/", {}, named("root"));
    // Routes in the group get the /api prefix and run this middleware after the global one.
    auto api = router.Group("/api", {[this](http::Request&, http::ResponseWriter&, const Next& next) {
                              trace.push_back("group");
                              next();
                            }});
    api.Handle("GET", "/files", {}, named("list"));
    api.Handle("GET", "/devices/:deviceId/info", {}, named("device"));
    // A catch-all parameter keeps its leading slash: /api/files/x gives filename=/x, and
    // /api/files/ gives filename=/.
    api.Handle("DELETE", "/files/*filename", {}, named("delete"));
    router.Handle("GET", "/files/*filename", {}, named("download"));
    router.Handle("HEAD", "/head-only", {}, named("own head"));
    router.SetFallback([](http::Request&, http::ResponseWriter& w) { http::WriteText(w, 404, "fallback"); });
  }

  Served Serve(std::string method, std::string path, std::string query = "") {
    // Cleared so that each result holds only this request's middleware.
    trace.clear();
    http::Request r;
    r.method = method;
    r.path = path;
    r.rawQuery = query;
    r.hasQuery = !query.empty();
    testing::FakeResponseWriter w;
    router.Serve(r, w);
    return {w.StatusCode(), w.body, std::string(w.Header().GetOr("Location")), trace};
  }

  Router router;
  std::vector<std::string> trace;
};

TEST_F(RouterTest, MatchesRoutesAndParameters) {
  struct Case {
    const char* method;
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"GET", "/", 200, "root"},
      {"GET", "/api/files", 200, "list"},
      {"GET", "/api/devices/device-10.0.0.2-8080/info", 200, "device deviceId=device-10.0.0.2-8080"},
      {"GET", "/files/sub/a b.txt", 200, "download filename=/sub/a b.txt"},
      {"GET", "/files/", 200, "download filename=/"},
      {"DELETE", "/api/files/x", 200, "delete filename=/x"},
      {"GET", "/API/files", 404, "fallback"},              // case matters
      {"GET", "/api/devices//info", 404, "fallback"},      // empty parameter
      {"GET", "/api/./files", 404, "fallback"},            // no cleaning
      {"POST", "/api/files", 404, "fallback"},             // no 405
      {"HEAD", "/api/files", 200, "list"},                 // HEAD runs the GET route
      {"HEAD", "/files/a", 200, "download filename=/a"},
      {"HEAD", "/head-only", 200, "own head"},             // a HEAD route of its own wins
      {"GET", "/head-only", 404, "fallback"},
      {"HEAD", "/nowhere", 404, "fallback"},
      {"HEAD", "/api/files/x", 404, "fallback"},           // not the DELETE route
      {"DELETE", "/api/files/", 200, "delete filename=/"},
  };
  for (const auto& c : cases) {
    auto s = Serve(c.method, c.path);
    EXPECT_EQ(s.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(s.body, c.body) << c.method << " " << c.path;
  }
}

TEST_F(RouterTest, MiddlewareOrderAndFallbackPassesGlobalOnly) {
  // Global middleware runs before group middleware. The fallback gets only the global one, and
  // HEAD served by a GET route runs that route's group middleware too.
  EXPECT_EQ(Serve("GET", "/api/files").trace, (std::vector<std::string>{"global", "group"}));
  EXPECT_EQ(Serve("GET", "/nowhere").trace, (std::vector<std::string>{"global"}));
  EXPECT_EQ(Serve("HEAD", "/api/files").trace, (std::vector<std::string>{"global", "group"}));
}

// Redirects are answered before any middleware, so the trace stays empty. GET and HEAD get 301
// with a short link body, and other methods get 307 with no body. The query is carried over, and
// the path in Location is percent-encoded, so "a b" becomes a%20b.
TEST_F(RouterTest, TrailingSlashRedirectsSkipMiddleware) {
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    int status;
    const char* location;
  } cases[] = {
      {"GET", "/api/files/", "", 301, "/api/files"},
      {"GET", "/files", "", 301, "/files/"},
      {"GET", "/api/files/", "path=a%20b", 301, "/api/files?path=a%20b"},
      {"DELETE", "/api/files", "", 307, "/api/files/"},
      {"HEAD", "/api/files/", "", 301, "/api/files"},
      {"GET", "/api/devices/a b/info/", "", 301, "/api/devices/a%20b/info"},
  };
  for (const auto& c : cases) {
    auto s = Serve(c.method, c.path, c.query);
    EXPECT_EQ(s.status, c.status) << c.path;
    EXPECT_EQ(s.location, c.location) << c.path;
    EXPECT_TRUE(s.trace.empty()) << c.path;
  }
  EXPECT_EQ(Serve("GET", "/api/files/").body, "<a href=\"/api/files\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(Serve("DELETE", "/api/files").body, "");
}

// Which requests the event loop may answer itself: the route that Serve
// would run decides, so HEAD falls back to GET's quickness, a redirect is
// always quick, and everything unmatched follows the fallback.
TEST(RouterQuickTest, FollowsTheRouteServeWouldRun) {
  // A handler whose answer does not matter here; only the quick flag is checked.
  auto answer = [](http::Request&, http::ResponseWriter& w) { http::WriteText(w, 200, "x"); };
  auto always = [](const http::Request&) { return true; };
  // Quick only when the request carries an X-Quick header, which shows that the test receives the
  // request itself.
  auto withFlag = [](const http::Request& r) { return r.headers.Has("X-Quick"); };
  Router router;
  router.Handle("GET", "/status", {}, answer, always);
  router.Handle("GET", "/info", {}, answer, withFlag);
  // Registered without a quick test, so requests to this route count as not quick.
  router.Handle("GET", "/files/*name", {}, answer);  // may block
  router.Handle("HEAD", "/files/*name", {}, answer, always);
  router.Handle("POST", "/status", {}, answer);
  struct Case {
    const char* method;
    const char* path;
    bool flag;
    bool quick;
  } cases[] = {
      {"GET", "/status", false, true},
      {"HEAD", "/status", false, true},    // GET's route
      {"POST", "/status", false, false},   // its own route, not GET's
      {"GET", "/info", false, false},
      {"GET", "/info", true, true},        // the route's test sees the request
      {"GET", "/files/a", false, false},
      {"HEAD", "/files/a", false, true},   // HEAD's own route comes first
      {"GET", "/status/", false, true},    // answered by a redirect
      {"GET", "/elsewhere", false, true},  // the router's own 404
  };
  auto quick = [&](const Case& c) {
    http::Request r;
    r.method = c.method;
    r.path = c.path;
    if (c.flag) r.headers.Add("X-Quick", "1");
    return router.Quick(r);
  };
  for (const auto& c : cases) EXPECT_EQ(quick(c), c.quick) << c.method << " " << c.path;

  // Once a fallback is set without a quick test, unmatched requests are no longer quick; given a
  // test, the fallback's test decides.
  router.SetFallback(answer);
  EXPECT_FALSE(quick({"GET", "/elsewhere", false, false}));
  router.SetFallback(answer, always);
  EXPECT_TRUE(quick({"GET", "/elsewhere", false, false}));
}

// The quick test sees the route's parameters, and the route and what the
// test found reach Serve with the request: the guards and the handler run
// on them, the same route, without a second search.
TEST(RouterQuickTest, HandsWhatItFoundToTheRoute) {
  Router router;
  std::vector<std::string> trace;
  router.Use([&](http::Request&, http::ResponseWriter&, const Next& next) {
    trace.push_back("global");
    next();
  });
  // Reads the value Quick left in r.found, or "nothing" when no value was stored.
  auto found = [](const http::Request& r) {
    return r.found ? *std::static_pointer_cast<const std::string>(r.found) : std::string("nothing");
  };
  router.Handle(
      "GET", "/thumb/*name",
      {[&](http::Request& r, http::ResponseWriter&, const Next& next) {
        trace.push_back("guard saw " + found(r));
        next();
      }},
      [&](http::Request& r, http::ResponseWriter& w) { http::WriteText(w, 200, std::string(r.Param("name")) + " " + found(r)); },
      [](http::Request& r) {
        if (r.Param("name") != "/a.jpg") return false;
        r.found = std::make_shared<const std::string>("kept");
        return true;
      });
  // Has the same pattern as the route above and is registered after it, so it must never answer; a
  // 500 would show that a different route was run.
  router.Handle("GET", "/thumb/*other", {}, [](http::Request&, http::ResponseWriter& w) { http::WriteText(w, 500, "shadowed"); });

  struct Case {
    const char* path;
    bool quick;
    const char* body;
  } cases[] = {
      {"/thumb/a.jpg", true, "/a.jpg kept"},
      {"/thumb/b.jpg", false, "/b.jpg nothing"},
  };
  for (const auto& c : cases) {
    trace.clear();
    http::Request r;
    r.method = "HEAD";  // by the GET route
    r.path = c.path;
    EXPECT_EQ(router.Quick(r), c.quick) << c.path;
    // A request that was not quick is rebuilt empty, as a worker receives it, so found holds
    // nothing and Serve must find the route itself.
    if (!c.quick) {  // a worker starts afresh
      r = http::Request{};
      r.method = "HEAD";
      r.path = c.path;
    }
    testing::FakeResponseWriter w;
    router.Serve(r, w);
    EXPECT_EQ(w.StatusCode(), 200) << c.path;
    EXPECT_EQ(w.body, c.body);
    // On both paths the guard runs after the global middleware and sees the same found value as
    // the handler.
    EXPECT_EQ(trace, (std::vector<std::string>{"global", std::string("guard saw ") + (c.quick ? "kept" : "nothing")}));
  }
}

}  // namespace
}  // namespace pelmor::server
