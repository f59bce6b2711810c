// Routes requests to handler chains: route groups with their own steps,
// path parameters (":name" for one segment, "*name" for the rest), the
// trailing-slash redirects and a not-found chain.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/http/exchange.h"

namespace brenvix::http {

class Router;

struct RouteOptions {
  // The route's handlers never block (no outbound call, no lock held long):
  // steps may run them on an I/O thread instead of the worker pool.
  bool non_blocking = false;
};

// A handle on a base path and the steps in front of the routes added
// through it. Cheap to copy; the router must outlive it.
class RouterGroup {
 public:
  RouterGroup Group(std::string_view relative_path, HandlersChain middlewares = {}) const;
  // Adds steps for the routes registered through this handle afterwards.
  void Use(HandlerFunc middleware);
  void Handle(std::string_view method, std::string_view relative_path, HandlersChain handlers,
              RouteOptions options = {});
  void GET(std::string_view path, HandlerFunc h, RouteOptions o = {}) {
    Handle("GET", path, {std::move(h)}, o);
  }
  void POST(std::string_view path, HandlerFunc h, RouteOptions o = {}) {
    Handle("POST", path, {std::move(h)}, o);
  }
  const std::string& BasePath() const { return base_path_; }

 private:
  friend class Router;
  RouterGroup(Router* router, std::string base_path, HandlersChain handlers)
      : router_(router), base_path_(std::move(base_path)), handlers_(std::move(handlers)) {}
  Router* router_;
  std::string base_path_;
  HandlersChain handlers_;
};

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Steps for every route registered afterwards and for the not-found chain.
  void Use(HandlerFunc middleware);
  RouterGroup Group(std::string_view relative_path, HandlersChain middlewares = {});
  void Handle(std::string_view method, std::string_view path, HandlersChain handlers,
              RouteOptions options = {});
  // The handlers run (after the router's own steps) when no route matches
  // the path and method. Without any, "404 page not found" is answered.
  void NoRoute(HandlersChain handlers, RouteOptions options = {});
  void GET(std::string_view path, HandlerFunc h, RouteOptions o = {}) {
    Handle("GET", path, {std::move(h)}, o);
  }
  void POST(std::string_view path, HandlerFunc h, RouteOptions o = {}) {
    Handle("POST", path, {std::move(h)}, o);
  }

  // Routes the exchange and runs its chain. A path that differs from a
  // route only by a trailing slash is redirected (301 for GET, 307
  // otherwise) without running any step. The exchange borrows the route's
  // chain: the router must outlive the exchanges it serves, and routes and
  // steps are added before it serves.
  void Serve(Exchange& ex) const;

 private:
  friend class RouterGroup;
  void AddRoute(std::string method, std::string path, HandlersChain handlers, RouteOptions options);
  struct Impl;
  std::unique_ptr<Impl> impl_;
  RouterGroup root_;
  bool no_route_non_blocking_ = false;
};

}  // namespace brenvix::http
