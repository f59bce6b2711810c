// Routing decisions, driven without a server.
#include "platform/http/router.h"

#include <gtest/gtest.h>

#include "platform/http/url.h"

namespace brenvix::http {
namespace {

// Runs offloaded work inline on the calling thread and never fires a timer, so the tests need no
// threads.
class NoRuntime : public Runtime {
 public:
  void Offload(std::function<void()> f) override { f(); }
  std::shared_ptr<Timer> After(Duration, std::function<void()>) override { return nullptr; }
  Clock& TimerClock() override { return SystemClock(); }
};

struct Outcome {
  int status;
  std::string body;
  std::string location;
  std::vector<std::string> trace;
};

// Sends one request through the router. The handlers record into the vector that `trace` points
// to, so it is cleared first and copied into the outcome afterwards. The target must parse, as the
// result is used unchecked.
Outcome Route(const Router& r, std::string method, std::string target,
              std::vector<std::string>* trace) {
  auto req = std::make_shared<Request>();
  req->method = std::move(method);
  auto t = ParseTarget(target);
  req->path = t->path;
  req->raw_path = t->raw_path;
  req->raw_query = t->raw_query;
  auto ex = std::make_shared<Exchange>(req, Context::Background(), std::make_shared<NoRuntime>());
  trace->clear();
  r.Serve(*ex);
  ex->Release();
  return {ex->answer().Status(), ex->answer().body(),
          std::string(ex->answer().headers().Get("Location")), *trace};
}

// A step that records its name and passes control on; the order of names in the trace is the order
// in which the steps ran.
HandlerFunc Mark(std::vector<std::string>* trace, std::string name) {
  return [trace, name](Exchange& ex) {
    trace->push_back(name);
    ex.Next();
  };
}

// Ends the chain by not calling Next(). The body shows the bound parameters: "items" with team set
// to "a" answers "items:team=a;".
HandlerFunc Answer(std::vector<std::string>* trace, std::string name) {
  return [trace, name](Exchange& ex) {
    std::string params;
    for (const PathParam& p : ex.params()) params += p.key + "=" + p.value + ";";
    trace->push_back(name);
    ex.Data(200, "text/plain", name + ":" + params);
  };
}

TEST(Router, GroupsParametersRedirectsAndTheNotFoundChain) {
  std::vector<std::string> trace;
  Router r;
  r.Use(Mark(&trace, "global"));
  r.NoRoute({[&trace](Exchange& ex) {
    trace.push_back("404");
    ex.Data(404, "application/json", "{}");
    ex.Abort();
  }});
  RouterGroup api = r.Group("/v1", {Mark(&trace, "api")});
  // Registered ahead of the static route below, so that "special" can win only by precedence and
  // not by order.
  api.GET("/teams/:team/items", Answer(&trace, "items"));
  api.GET("/teams/special/items", Answer(&trace, "special"));
  api.GET("/files/*rest", Answer(&trace, "files"));
  RouterGroup stop = r.Group("/stop", {[&trace](Exchange& ex) {
                               trace.push_back("abort");
                               ex.AbortWithStatus(403);
                             }});
  // Its name would turn up in the trace if the group's abort failed to stop the chain.
  stop.GET("/x", Answer(&trace, "never"));

  struct Case {
    std::string method, target;
    int status;
    std::string body_or_location;
    std::vector<std::string> trace;
  };
  // Redirect rows expect an empty trace, since no step may run for them. The POST to an existing
  // GET path expects 404, because a route under another method counts as no match.
  const Case cases[] = {
      {"GET", "/v1/teams/a/items", 200, "items:team=a;", {"global", "api", "items"}},
      {"GET", "/v1/teams/special/items", 200, "special:", {"global", "api", "special"}},
      {"GET", "/v1/teams/a%2Fb/items", 200, "items:team=a/b;", {"global", "api", "items"}},
      {"GET", "/v1/files/a/b%20c", 200, "files:rest=/a/b c;", {"global", "api", "files"}},
      {"GET", "/v1/files/", 200, "files:rest=/;", {"global", "api", "files"}},
      {"GET", "/v1/files", 301, "/v1/files/", {}},
      {"GET", "/v1/teams/a/items/x", 404, "{}", {"global", "404"}},
      {"GET", "/v1/teams/a/items/", 301, "/v1/teams/a/items", {}},
      {"POST", "/v1/teams//items", 404, "{}", {"global", "404"}},
      {"POST", "/v1/teams/a/items", 404, "{}", {"global", "404"}},
      {"GET", "/v1/teams/a", 404, "{}", {"global", "404"}},
      {"GET", "/stop/x", 403, "", {"global", "abort"}},
  };
  for (const Case& c : cases) {
    Outcome o = Route(r, c.method, c.target, &trace);
    EXPECT_EQ(o.status, c.status) << c.method << " " << c.target;
    // A 3xx status is checked by its Location, other statuses by their body: 301 / 100 is 3.
    EXPECT_EQ(o.status / 100 == 3 ? o.location : o.body, c.body_or_location) << c.target;
    EXPECT_EQ(o.trace, c.trace) << c.target;
  }
}

TEST(Router, RedirectMethodsAndDefaultNotFound) {
  std::vector<std::string> trace;
  Router r;
  // Registered with the slash and requested without it, the reverse of removing one.
  r.Handle("PUT", "/a/", {Answer(&trace, "a")});
  Outcome put = Route(r, "PUT", "/a?x=%41", &trace);
  EXPECT_EQ(put.status, 307);
  // The query must come through untouched: "%41" stays escaped and is not turned into "A".
  EXPECT_EQ(put.location, "/a/?x=%41");
  EXPECT_TRUE(put.body.empty());
  // No not-found handlers are set on this router, so the built-in text has to appear.
  Outcome none = Route(r, "GET", "/zzz", &trace);
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.body, "404 page not found");
  // The same method and pattern a second time is refused, even with a different handler.
  EXPECT_THROW(r.Handle("PUT", "/a/", {Answer(&trace, "again")}), std::invalid_argument);
}

}  // namespace
}  // namespace brenvix::http
