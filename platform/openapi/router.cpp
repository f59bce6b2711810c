/*
 * Compiles the path templates of a document into segment lists once, then matches request paths
 * against them. New joins each server path with each document path, and refuses unsupported
 * segments and templates that would match the same requests. FindRoute picks the matching template
 * with the highest number of literal segments, looks up the method among its operations, and only
 * then copies out the parameter values. Templates and routes hold raw pointers into the document,
 * which the router keeps alive through its shared pointer.
 */
#include "platform/openapi/router.h"

#include <algorithm>

#include "platform/openapi/errors.h"

namespace brenvix::openapi {
namespace {

// Drops one leading slash and keeps empty segments: "/a/b/" gives "a", "b", "", and an empty path
// gives one empty segment. The views point into the caller's text, which must outlive them.
std::vector<std::string_view> Split(std::string_view path) {
  std::vector<std::string_view> out;
  if (path.starts_with('/')) path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    out.push_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

}  // namespace

const std::string* Route::PathParam(std::string_view name) const {
  for (const auto& [k, v] : path_params) {
    if (k == name) return &v;
  }
  return nullptr;
}

Result<Router> Router::New(std::shared_ptr<const Document> doc) {
  if (!doc) return Failf("openapi router: no document");
  Router r;
  for (const std::string& server_path : doc->server_paths()) {
    for (const PathItem& item : doc->paths()) {
      Template t{&item, {}, {}};
      // Needs a name of its own: the segments below are views into it and would dangle if it were
      // a temporary inside the loop header.
      const std::string full_path = server_path + item.path;
      for (std::string_view seg : Split(full_path)) {
        bool open = seg.find('{') != std::string_view::npos;
        bool close = seg.find('}') != std::string_view::npos;
        if (open || close) {
          // The minimum size of 3 rules out "{}". The search for inner braces rules out "{a}{b}",
          // which starts and ends correctly but has "a}{b" in between.
          if (!seg.starts_with('{') || !seg.ends_with('}') || seg.size() < 3 ||
              seg.substr(1, seg.size() - 2).find_first_of("{}") != std::string_view::npos) {
            return Failf("openapi router: path \"{}\": segment \"{}\" is not supported", item.path,
                         seg);
          }
          t.segments.emplace_back(seg.substr(1, seg.size() - 2));
          t.is_param.push_back(true);
        } else {
          t.segments.emplace_back(seg);
          t.is_param.push_back(false);
        }
      }
      // Compares against the templates of every server path added so far, so a clash between two
      // servers' full paths is refused too.
      for (const Template& other : r.templates_) {
        if (other.segments.size() != t.segments.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < t.segments.size() && same; ++i) {
          // Two parameters are equal whatever their names; a parameter and a literal differ, so
          // "/a/{x}" and "/a/b" may coexist.
          same = other.is_param[i] == t.is_param[i] &&
                 (t.is_param[i] || other.segments[i] == t.segments[i]);
        }
        if (same) {
          return Failf("openapi router: paths \"{}\" and \"{}\" match the same requests",
                       other.item->path, item.path);
        }
      }
      r.templates_.push_back(std::move(t));
    }
  }
  // Moved last because the loops read from `doc`. Moving the shared pointer leaves the document in
  // place, so the item pointers stay valid.
  r.doc_ = std::move(doc);
  return r;
}

Result<Route> Router::FindRoute(std::string_view method, std::string_view path) const {
  // Walked in place, once per template of the right length: no list of
  // segments per request.
  std::string_view trimmed = path.starts_with('/') ? path.substr(1) : path;
  // Has to agree with Split: slashes plus one after dropping a leading slash, so "/a/b/" counts 3.
  const std::size_t count =
      1 + static_cast<std::size_t>(std::count(trimmed.begin(), trimmed.end(), '/'));
  // Cuts the first segment off `rest`; after the last one `rest` is empty.
  auto next = [](std::string_view& rest) {
    std::size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    rest.remove_prefix(slash == std::string_view::npos ? rest.size() : slash + 1);
    return seg;
  };
  const Template* best = nullptr;
  // Starts below zero so that a template made of parameters alone, with 0 literals, can still be
  // chosen.
  int best_literals = -1;
  for (const Template& t : templates_) {
    if (t.segments.size() != count) continue;
    int literals = 0;
    bool ok = true;
    std::string_view rest = trimmed;
    for (std::size_t i = 0; i < count && ok; ++i) {
      std::string_view seg = next(rest);
      if (t.is_param[i]) {
        ok = !seg.empty();
      } else {
        ok = seg == t.segments[i];
        ++literals;
      }
    }
    // The more literal segments, the more specific; earlier segments decide ties.
    if (ok && literals > best_literals) {
      best = &t;
      best_literals = literals;
    }
  }
  if (!best) return Fail(RouteError(RouteFailure::kNoMatchingOperation));
  // Just the chosen template is searched; a method found only on a less specific template ends as
  // "method not allowed".
  for (const Operation& op : best->item->operations) {
    if (op.method == method) {
      // The route's pointers are valid only as long as the document lives.
      Route route{doc_.get(), best->item, &op, {}};
      route.path_params.reserve(
          static_cast<std::size_t>(std::count(best->is_param.begin(), best->is_param.end(), true)));
      // Walks the path a second time, so templates that lose never cause parameter strings to be
      // allocated.
      std::string_view rest = trimmed;
      for (std::size_t i = 0; i < count; ++i) {
        std::string_view seg = next(rest);
        // Copies the name and the value, so the route does not depend on the caller's `path`.
        if (best->is_param[i]) route.path_params.emplace_back(best->segments[i], seg);
      }
      return route;
    }
  }
  return Fail(RouteError(RouteFailure::kMethodNotAllowed));
}

}  // namespace brenvix::openapi
