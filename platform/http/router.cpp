/*
 * Keeps a table of method and pattern pairs and picks the chain that handles a request.
 * Registration joins the group's base path with the relative one, copies the group's steps in
 * front of the handlers and splits the pattern into segments once. Serving scans the table for the
 * best match, matches that route again to collect its parameters, and lends its chain to the
 * exchange. Without a match it tries the path with its trailing slash toggled, and last runs the
 * not-found chain. Serving takes no lock and hands out pointers into the table, so registration
 * has to be finished first.
 */
#include "platform/http/router.h"

#include <stdexcept>

#include "platform/http/url.h"

namespace brenvix::http {
namespace {

struct Segment {
  // The order of the values is the order of precedence: Better compares them with <.
  enum Kind { kStatic, kParam, kCatchAll } kind = kStatic;
  std::string text;  // literal, or the parameter's name
};

struct Route {
  std::string method;
  std::string pattern;
  std::vector<Segment> segments;
  std::size_t param_count = 0;
  std::shared_ptr<const HandlersChain> handlers;
  RouteOptions options;
};

// The segments of a path one at a time: "/a/b/" gives "a", "b" and "".
class PathSegments {
 public:
  // Only one leading slash goes, so "/" still yields one empty segment. The segments are views
  // into the path, which must outlive them.
  explicit PathSegments(std::string_view path) : rest_(path) {
    if (rest_.starts_with('/')) rest_.remove_prefix(1);
  }
  bool Next(std::string_view& segment) {
    if (done_) return false;
    std::size_t slash = rest_.find('/');
    segment = rest_.substr(0, slash);
    // The last segment may be empty and must still be delivered once, hence a flag instead of a
    // test for an empty rest.
    if (slash == std::string_view::npos) {
      done_ = true;
    } else {
      rest_.remove_prefix(slash + 1);
    }
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

// Joins with one slash at the seam: "/v1" and "teams" or "/teams" both give "/v1/teams", and "/"
// with "/v1" gives "/v1". An empty relative path keeps the base as it is, trailing slash included.
std::string JoinPaths(std::string_view base, std::string_view rel) {
  if (rel.empty()) return std::string(base.empty() ? "/" : base);
  std::string out(base);
  if (!out.empty() && out.back() == '/') out.pop_back();
  if (!rel.starts_with('/')) out.push_back('/');
  out.append(rel);
  return out;
}

HandlersChain Combine(const HandlersChain& a, const HandlersChain& b) {
  HandlersChain out;
  out.reserve(a.size() + b.size());
  out.insert(out.end(), a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

// Static segments win over parameters, parameters over a catch-all; the
// first segment that differs decides.
bool Better(const Route& a, const Route& b) {
  std::size_t n = std::min(a.segments.size(), b.segments.size());
  for (std::size_t i = 0; i < n; ++i) {
    if (a.segments[i].kind != b.segments[i].kind) return a.segments[i].kind < b.segments[i].kind;
  }
  // Match takes a route without a catch-all only at the path's exact segment count, so lengths can
  // differ here only when a pattern goes on after its catch-all.
  return a.segments.size() > b.segments.size();
}

// Whether `path` matches the route; the parameters go to `params` when it
// is not null.
bool Match(const Route& r, std::string_view path, bool unescape, std::vector<PathParam>* params) {
  PathSegments parts(path);
  std::string_view part;
  for (const Segment& s : r.segments) {
    if (!parts.Next(part)) return false;
    if (s.kind == Segment::kCatchAll) {
      if (params == nullptr) return true;
      std::string rest;
      do {
        rest.push_back('/');
        rest.append(part);
      } while (parts.Next(part));
      if (unescape) {
        // A value that cannot be unescaped is kept as it came; the match still holds.
        if (auto u = PathUnescape(rest)) rest = std::move(*u);
      }
      params->push_back({s.text, std::move(rest)});
      return true;
    }
    if (s.kind == Segment::kStatic) {
      // Compared without unescaping, even when the path is the raw one.
      if (part != s.text) return false;
      continue;
    }
    if (part.empty()) return false;
    if (params == nullptr) continue;
    std::string value(part);
    // Unescaping comes after the split, so "a%2Fb" stays one segment and becomes the value "a/b".
    if (unescape) {
      if (auto u = PathUnescape(value)) value = std::move(*u);
    }
    params->push_back({s.text, std::move(value)});
  }
  // Every segment must be used up: "/a/" leaves an empty one over for the route "/a", and so ends
  // in the redirect instead of a match.
  return !parts.Next(part);
}

// Covers both kinds of quote, since the result is put inside an href attribute. Input characters
// are looked at once, so the ampersands of inserted entities are not escaped again.
std::string HTMLEscape(std::string_view s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

struct Router::Impl {
  HandlersChain global;
  HandlersChain no_route;
  std::shared_ptr<const HandlersChain> all_no_route = std::make_shared<HandlersChain>();
  std::vector<Route> routes;

  // Frees the previous chain unless someone else owns it; an exchange borrows only a raw pointer,
  // so this must not run while serving.
  void Rebuild() { all_no_route = std::make_shared<HandlersChain>(Combine(global, no_route)); }

  const Route* Find(std::string_view method, std::string_view path) const {
    const Route* best = nullptr;
    for (const Route& r : routes) {
      if (r.method != method) continue;
      if (!Match(r, path, false, nullptr)) continue;
      // Better is strict, so among equals the route registered first stays: "/:a" added before
      // "/:b" wins for "/x".
      if (best == nullptr || Better(r, *best)) best = &r;
    }
    return best;
  }
};

// The new group gets a copy of the steps so far; a later Use on the parent does not reach it.
RouterGroup RouterGroup::Group(std::string_view relative_path, HandlersChain middlewares) const {
  return RouterGroup(router_, JoinPaths(base_path_, relative_path),
                     Combine(handlers_, middlewares));
}

void RouterGroup::Use(HandlerFunc middleware) {
  handlers_.push_back(std::move(middleware));
  // Recognised by address: only the router's own root group feeds the not-found chain, not a copy
  // of it or a group derived from it.
  if (this == &router_->root_) {
    router_->impl_->global = handlers_;
    router_->impl_->Rebuild();
  }
}

void RouterGroup::Handle(std::string_view method, std::string_view relative_path,
                         HandlersChain handlers, RouteOptions options) {
  router_->AddRoute(std::string(method), JoinPaths(base_path_, relative_path),
                    Combine(handlers_, handlers), options);
}

Router::Router() : impl_(std::make_unique<Impl>()), root_(this, "/", {}) {}
Router::~Router() = default;

void Router::Use(HandlerFunc middleware) { root_.Use(std::move(middleware)); }

RouterGroup Router::Group(std::string_view relative_path, HandlersChain middlewares) {
  return root_.Group(relative_path, std::move(middlewares));
}

void Router::Handle(std::string_view method, std::string_view path, HandlersChain handlers,
                    RouteOptions options) {
  root_.Handle(method, path, std::move(handlers), options);
}

// Replaces the handlers of an earlier call, while the router's own steps stay in front.
void Router::NoRoute(HandlersChain handlers, RouteOptions options) {
  no_route_non_blocking_ = options.non_blocking;
  impl_->no_route = std::move(handlers);
  impl_->Rebuild();
}

void Router::AddRoute(std::string method, std::string path, HandlersChain handlers,
                      RouteOptions options) {
  if (path.empty() || path[0] != '/') throw std::invalid_argument("path must begin with '/'");
  Route r;
  r.method = std::move(method);
  r.pattern = path;
  PathSegments parts(path);
  for (std::string_view part; parts.Next(part);) {
    Segment s;
    // The marker counts only at the start of a segment: ":team" is a parameter named "team", but
    // "a:b" is literal text.
    if (part.starts_with(':')) {
      s.kind = Segment::kParam;
      s.text = std::string(part.substr(1));
      ++r.param_count;
    } else if (part.starts_with('*')) {
      s.kind = Segment::kCatchAll;
      s.text = std::string(part.substr(1));
      ++r.param_count;
    } else {
      s.text = std::string(part);
    }
    r.segments.push_back(std::move(s));
  }
  r.handlers = std::make_shared<const HandlersChain>(std::move(handlers));
  r.options = options;
  for (const Route& other : impl_->routes) {
    // Patterns are compared as text, so "/:a" and "/:b" may coexist. Throwing before the push
    // leaves the table unchanged.
    if (other.method == r.method && other.pattern == r.pattern) {
      throw std::invalid_argument("handlers are already registered for path '" + path + "'");
    }
  }
  // Growing the vector can move the routes, which invalidates pointers from Find and any pattern
  // lent to an exchange.
  impl_->routes.push_back(std::move(r));
}

void Router::Serve(Exchange& ex) const {
  const Request& req = ex.request();
  // The raw path is preferred because in the decoded one an escaped slash could not be told from a
  // separator.
  bool use_raw = !req.raw_path.empty();
  const std::string& match_path = use_raw ? req.raw_path : req.path;

  if (const Route* r = impl_->Find(req.method, match_path)) {
    std::vector<PathParam>& params = ex.params();
    params.clear();
    params.reserve(r->param_count);
    // Find has already matched this route on the same path, so the result needs no check.
    // Collecting only now spares the rejected routes any string copies.
    Match(*r, match_path, use_raw, &params);
    // Lent to the exchange: every I/O thread counting references on the
    // route's one control block would fight over its cache line.
    ex.SetHandlers(r->handlers.get(), &r->pattern);
    ex.SetNonBlocking(r->options.non_blocking);
    ex.Next();
    return;
  }

  if (match_path != "/" && req.method != "CONNECT") {
    // "/v1/files" tries "/v1/files/", and "/a/" tries "/a".
    std::string other = match_path;
    if (other.size() > 1 && other.back() == '/') {
      other.pop_back();
    } else {
      other.push_back('/');
    }
    if (impl_->Find(req.method, other) != nullptr) {
      // The raw path is still escaped and would be escaped twice; the decoded one has to be
      // escaped for the header.
      std::string location = use_raw ? other : EscapePath(other);
      if (!req.raw_query.empty()) location += "?" + req.raw_query;
      // 307 obliges the client to repeat the method and body, whereas after a 301 many clients
      // turn a POST into a GET.
      int code = req.method == "GET" ? 301 : 307;
      ResponseWriter& w = ex.writer();
      w.Header().Set("Location", location);
      if (req.method == "GET" || req.method == "HEAD") {
        w.Header().Set("Content-Type", "text/html; charset=utf-8");
        w.WriteHeader(code);
        w.Write("<a href=\"" + HTMLEscape(location) + "\">" +
                (code == 301 ? "Moved Permanently" : "Temporary Redirect") + "</a>.\n\n");
      } else {
        w.WriteHeader(code);
        w.WriteHeaderNow();
      }
      return;
    }
  }

  ex.SetHandlers(impl_->all_no_route.get(), nullptr);
  ex.SetNonBlocking(no_route_non_blocking_);
  // Set before the chain runs, so handlers start from a 404 and may change it.
  ex.writer().WriteHeader(404);
  // The default text is a fallback: it is added only if nothing was written and the status is
  // still 404. A step that answers by itself or picks another status keeps its answer.
  ex.Defer([](Exchange& e) {
    BufferedWriter& a = e.answer();
    if (!a.Written() && a.Status() == 404) {
      a.Header().Set("Content-Type", "text/plain");
      a.Write("404 page not found");
    }
  });
  ex.Next();
}

}  // namespace brenvix::http
