#include "server/router.h"

#include <algorithm>

#include "common/percent_encode.h"

namespace pelmor::server {

// One route: its pattern split into segments, and the full handler chain
// (group middleware, guards, handler) without the global middleware.
struct Router::Route {
  std::vector<std::string> segments;  // ":name", "*name" or literal text
  // How every path it matches begins (without the leading slash): its
  // literal segments up to the first parameter, so most routes are passed
  // over with one comparison.
  std::string literalStart;
  std::vector<Middleware> chain;
  Handler handler;
  QuickTest quick;
};

struct Router::Node {
  std::vector<Route> routes;
};

namespace {

std::vector<std::string_view> SplitPath(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with("/")) path.remove_prefix(1);
  size_t start = 0;
  for (;;) {
    size_t slash = path.find('/', start);
    out.push_back(path.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// The literal start of a pattern: its segments before the first parameter,
// each followed by "/" when more follow.
std::string LiteralStart(const std::vector<std::string>& pattern) {
  std::string out;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    if (!seg.empty() && (seg[0] == ':' || seg[0] == '*')) break;
    out += seg;
    if (i + 1 < pattern.size()) out += '/';
  }
  return out;
}

// Matches path against a route; fills params on success.
bool MatchRoute(const std::vector<std::string>& pattern, std::string_view path,
                std::vector<std::pair<std::string, std::string>>& params) {
  params.clear();
  std::string_view rest = path.starts_with("/") ? path.substr(1) : path;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const std::string& seg = pattern[i];
    if (!seg.empty() && seg[0] == '*') {
      // The rest of the path, beginning with the slash before it.
      params.emplace_back(seg.substr(1), "/" + std::string(rest));
      return true;
    }
    size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    bool last = i + 1 == pattern.size();
    if (!seg.empty() && seg[0] == ':') {
      if (part.empty()) return false;
      params.emplace_back(seg.substr(1), std::string(part));
    } else if (part != seg) {
      return false;
    }
    if (last) return slash == std::string_view::npos;
    if (slash == std::string_view::npos) {
      // The path ended; only a catch-all that needs its slash could follow.
      return false;
    }
    rest = rest.substr(slash + 1);
  }
  return false;
}

// The path with the same escapes the common platforms use in Location.
std::string EscapePath(std::string_view path) {
  return PercentEncode(path, "$&+,/:;=@");
}

std::string HtmlEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

void RunChain(const std::vector<const Middleware*>& chain, size_t i, const Handler& last, http::Request& r,
              http::ResponseWriter& w) {
  if (i == chain.size()) {
    last(r, w);
    return;
  }
  (*chain[i])(r, w, [&] { RunChain(chain, i + 1, last, r, w); });
}

}  // namespace

Router::Router() = default;
Router::~Router() = default;

void Router::Use(Middleware m) { global_.push_back(std::move(m)); }

void Router::Handle(std::string_view method, std::string_view path, std::vector<Middleware> chain, Handler h,
                    QuickTest quick) {
  auto it = std::find_if(trees_.begin(), trees_.end(), [&](const auto& t) { return t.first == method; });
  if (it == trees_.end()) {
    trees_.emplace_back(std::string(method), std::make_unique<Node>());
    it = trees_.end() - 1;
  }
  Route route;
  for (auto seg : SplitPath(path)) route.segments.emplace_back(seg);
  route.literalStart = LiteralStart(route.segments);
  route.chain = std::move(chain);
  route.handler = std::move(h);
  route.quick = std::move(quick);
  it->second->routes.push_back(std::move(route));
}

RouteGroup Router::Group(std::string prefix, std::vector<Middleware> middleware) {
  return RouteGroup(*this, std::move(prefix), std::move(middleware));
}

void RouteGroup::Handle(std::string_view method, std::string_view path, std::vector<Middleware> guards, Handler h,
                        QuickTest quick) {
  std::vector<Middleware> chain = middleware_;
  for (auto& g : guards) chain.push_back(std::move(g));
  router_.Handle(method, prefix_ + std::string(path), std::move(chain), std::move(h), std::move(quick));
}

void Router::SetFallback(Handler h, QuickTest quick) {
  fallback_ = std::move(h);
  fallbackQuick_ = std::move(quick);
}

const Router::Node* Router::treeOf(std::string_view method) const {
  for (const auto& t : trees_)
    if (t.first == method) return t.second.get();
  return nullptr;
}

const Router::Route* Router::find(http::Request& r) const {
  // HEAD runs the GET route unless it has a route of its own.
  const Node* trees[2] = {treeOf(r.method), r.method == "HEAD" ? treeOf("GET") : nullptr};
  std::vector<std::pair<std::string, std::string>> params;
  const std::string_view bare = std::string_view(r.path).substr(r.path.starts_with('/') ? 1 : 0);
  for (const Node* tree : trees) {
    if (!tree) continue;
    for (const auto& route : tree->routes) {
      if (!bare.starts_with(route.literalStart) || !MatchRoute(route.segments, r.path, params)) continue;
      r.params = std::move(params);
      r.route = &route;
      return &route;
    }
  }
  return nullptr;
}

bool Router::Quick(http::Request& r) const {
  if (const Route* route = find(r)) return route->quick && route->quick(r);
  const Node* trees[2] = {treeOf(r.method), r.method == "HEAD" ? treeOf("GET") : nullptr};
  std::vector<std::pair<std::string, std::string>> params;
  if (r.path.size() > 1 || r.path != "/") {
    std::string other = r.path.ends_with("/") ? r.path.substr(0, r.path.size() - 1) : r.path + "/";
    for (const Node* tree : trees) {
      if (!tree || other.empty()) continue;
      for (const auto& route : tree->routes)
        if (MatchRoute(route.segments, other, params)) return true;  // a redirect
    }
  }
  if (!fallback_) return true;  // the 404 of its own
  return fallbackQuick_ && fallbackQuick_(r);
}

void Router::Serve(http::Request& r, http::ResponseWriter& w) const {
  // The route the quick test found, or a search now; the response writer
  // drops a HEAD answer's body, so it carries the GET answer's headers.
  if (const Route* found = r.route ? static_cast<const Route*>(r.route) : find(r)) {
    std::vector<const Middleware*> chain;
    chain.reserve(global_.size() + found->chain.size());
    for (const auto& m : global_) chain.push_back(&m);
    for (const auto& m : found->chain) chain.push_back(&m);
    RunChain(chain, 0, found->handler, r, w);
    return;
  }
  const bool head = r.method == "HEAD";
  std::vector<const Node*> trees;
  for (const Node* t : {treeOf(r.method), head ? treeOf("GET") : nullptr})
    if (t) trees.push_back(t);
  std::vector<std::pair<std::string, std::string>> params;
  // A trailing slash too many or too few: redirect, bypassing middleware.
  if (r.path.size() > 1 || r.path != "/") {
    std::string other = r.path.ends_with("/") ? r.path.substr(0, r.path.size() - 1) : r.path + "/";
    for (const Node* tree : trees) {
      if (other.empty()) break;
      for (const auto& route : tree->routes) {
        if (!MatchRoute(route.segments, other, params)) continue;
        std::string location = EscapePath(other);
        if (r.hasQuery) location += "?" + r.rawQuery;
        w.Header().Set("Location", location);
        if (r.method == "GET" || head) {
          w.Header().Set("Content-Type", "text/html; charset=utf-8");
          w.WriteHeader(301);
          (void)w.Write("<a href=\"" + HtmlEscape(location) + "\">Moved Permanently</a>.\n\n");
        } else {
          w.WriteHeader(307);
        }
        return;
      }
    }
  }
  std::vector<const Middleware*> chain;
  for (const auto& m : global_) chain.push_back(&m);
  static const Handler kNotFound = [](http::Request&, http::ResponseWriter& w) {
    http::WriteText(w, 404, "404 page not found");
  };
  RunChain(chain, 0, fallback_ ? fallback_ : kNotFound, r, w);
}

}  // namespace pelmor::server
