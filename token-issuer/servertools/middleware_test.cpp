#include "token-issuer/servertools/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/core/clock.h"
#include "platform/http/router.h"
#include "platform/logging/json_handler.h"

namespace brenvix::servertools {
namespace {

TEST(ToLowerUTF8, LowersLettersOfEveryScriptAndKeepsOtherBytes) {
  EXPECT_EQ(ToLowerUTF8("Team_A"), "team_a");
  EXPECT_EQ(ToLowerUTF8("ÄÖÜ-ΣΑΣ"), "äöü-σασ");
  EXPECT_EQ(ToLowerUTF8("ПРИВЕТ.x"), "привет.x");
  EXPECT_EQ(ToLowerUTF8("A\xff"
                        "B"),
            "a\xff"
            "b");
}

TEST(ClientIP, ForwardingHeadersCountOnlyWhenTheyHoldAddresses) {
  struct Case {
    std::string xff, real, want;
  };
  const Case cases[] = {
      {"", "", "192.0.2.9"},
      {"10.0.0.1, 10.0.0.2", "", "10.0.0.1"},
      {" 2001:db8::1 ,10.0.0.2", "", "2001:db8::1"},
      {"10.0.0.1, not-an-ip", "10.9.9.9", "10.9.9.9"},
      {"garbage", "also garbage", "192.0.2.9"},
      {"", "172.16.0.3", "172.16.0.3"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.remote_ip = "192.0.2.9";
    if (!c.xff.empty()) r.headers.Add("X-Forwarded-For", c.xff);
    if (!c.real.empty()) r.headers.Add("X-Real-IP", c.real);
    EXPECT_EQ(ClientIP(r), c.want) << c.xff << " / " << c.real;
  }
}

class NoRuntime : public http::Runtime {
 public:
  void Offload(std::function<void()> f) override { f(); }
  std::shared_ptr<Timer> After(Duration, std::function<void()>) override { return nullptr; }
  Clock& TimerClock() override { return SystemClock(); }
};

class Lines : public logging::Output {
 public:
  Status Write(std::string_view line) const override {
    lines.emplace_back(line);
    return {};
  }
  mutable std::vector<std::string> lines;
};

// Each access line's "C" names the access-log step's own source position,
// whichever of its two lines (answered, failed) it is, and its path goes
// without the query, which no route takes and a client may fill with a
// secret.
TEST(LoggerMiddleware, AccessLinesNameTheAccessLogSourceAndCarryNoQuery) {
  auto out = std::make_shared<Lines>();
  http::Router r;
  r.Use(LoggerMiddleware(
      logging::NewJSONLoggerWithOptions({.output = out, .zone = std::chrono::seconds(0)}, {}),
      false));
  r.GET("/ok", [](http::Exchange& ex) { ex.Data(200, "text/plain", "ok"); });
  r.GET("/bad", [](http::Exchange& ex) { ex.Data(503, "text/plain", "down"); });
  for (const char* path : {"/ok", "/bad"}) {
    auto req = std::make_shared<http::Request>();
    req->method = "GET";
    req->path = req->raw_path = path;
    req->raw_query = "password=hunter2&user=ops";
    auto ex =
        std::make_shared<http::Exchange>(req, Context::Background(), std::make_shared<NoRuntime>());
    r.Serve(*ex);
    ex->Release();
  }
  ASSERT_EQ(out->lines.size(), 2u);
  const char* messages[] = {"request/response", "request/response failed"};
  for (std::size_t i = 0; i < 2; ++i) {
    auto j = nlohmann::json::parse(out->lines[i]);
    EXPECT_EQ(j["M"], messages[i]);
    EXPECT_EQ(j["path"], i == 0 ? "/ok" : "/bad");
    EXPECT_EQ(out->lines[i].find("hunter2"), std::string::npos) << out->lines[i];
    EXPECT_THAT(j["C"].get<std::string>(),
                ::testing::MatchesRegex(R"(servertools/access_log\.cpp:[1-9][0-9]*)"));
  }
}

// An id a tracing system could have made is used as sent; any other is
// replaced by a fresh UUID, which is then the one kept and answered.
TEST(RequestIDMiddleware, KeepsRealIdsAndReplacesTheRest) {
  struct Case {
    const char* name;
    std::string sent;
    bool kept;
  };
  const Case cases[] = {
      {"a UUID", "0f8fad5b-d9cb-469f-a165-70867728950e", true},
      {"a W3C trace parent", "00-4bf92f3577b34da6a3ce929d0e0e4736-00f067aa0ba902b7-01", true},
      {"the longest kept", std::string(kMaxRequestIDBytes, 'x'), true},
      {"one byte longer", std::string(kMaxRequestIDBytes + 1, 'x'), false},
      {"a megabyte", std::string(1 << 20, 'x'), false},
      {"none", "", false},
      {"a blank inside", "a b", false},
      {"a tab", "a\tb", false},
      {"DEL", "a\x7f", false},
      {"non-ASCII letters", "\xce\xb1\xce\xb2\xce\xb3", false},
  };
  http::Router r;
  r.Use(RequestIDMiddleware(nullptr));
  std::string seen;
  r.GET("/x", [&](http::Exchange& ex) {
    seen = ex.GetString(kRequestIDKey);
    ex.Data(200, "text/plain", "ok");
  });
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto req = std::make_shared<http::Request>();
    req->method = "GET";
    req->path = req->raw_path = "/x";
    if (!c.sent.empty()) req->headers.Add("X-Request-Id", c.sent);
    auto ex =
        std::make_shared<http::Exchange>(req, Context::Background(), std::make_shared<NoRuntime>());
    seen.clear();
    r.Serve(*ex);
    const std::string answered(ex->writer().Header().Get(kRequestIDHeader));
    EXPECT_EQ(answered, seen);
    if (c.kept) {
      EXPECT_EQ(seen, c.sent);
    } else {
      EXPECT_THAT(seen, ::testing::MatchesRegex(
                            "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
    }
    ex->Release();
  }
}

// A runtime that keeps what it is given until the test lets it go, as a
// server's I/O thread and worker pool do until they stop. Its timers own
// their callbacks until they fire or stop, so a callback that holds its own
// timer's owner makes a cycle that outlives the runtime.
class HeldRuntime : public http::Runtime {
 public:
  class HeldTimer : public Timer {
   public:
    explicit HeldTimer(std::function<void()> f) : f_(std::move(f)) {}
    bool Stop() override {
      if (!f_) return false;
      f_ = nullptr;
      return true;
    }
    void Fire() {
      if (auto f = std::move(f_)) f();
    }

   private:
    std::function<void()> f_;
  };

  void Offload(std::function<void()> f) override { tasks.push_back(std::move(f)); }
  std::shared_ptr<Timer> After(Duration, std::function<void()> f) override {
    auto t = std::make_shared<HeldTimer>(std::move(f));
    timers.push_back(t);
    return t;
  }
  Clock& TimerClock() override { return clock; }

  void RunTasks() {
    for (auto& t : std::exchange(tasks, {})) t();
  }
  void FireTimers() {
    for (auto& w : timers) {
      if (auto t = w.lock()) t->Fire();
    }
  }

  FakeClock clock;
  std::vector<std::function<void()>> tasks;
  std::vector<std::weak_ptr<HeldTimer>> timers;
};

// Whatever ran of the request's task and its time-out timer when the server
// stopped, nothing of the request stays alive after it.
TEST(TimeoutMiddleware, NothingOutlivesTheServerWhateverRan) {
  struct Case {
    const char* name;
    bool run_task, fire_first, fire_after;
  };
  const Case cases[] = {
      {"the task ran, the timer never fired", true, false, false},
      {"neither ran", false, false, false},
      {"the timer fired, then the task ran", true, true, false},
      {"the timer fired, the task never ran", false, true, false},
      {"the task ran, then the stopped timer's turn came", true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto sentinel = std::make_shared<int>(0);
    std::weak_ptr<int> alive = sentinel;
    std::weak_ptr<http::Exchange> exchange;
    {
      // Owned by the test, as a server owns its threads: exchanges only use it.
      HeldRuntime held;
      std::shared_ptr<http::Runtime> runtime(std::shared_ptr<void>(), &held);
      http::Router r;
      r.Use(TimeoutMiddleware(std::chrono::hours(1), [sentinel](http::Exchange& ex) {
        ex.Data(504, "text/plain", "late");
      }));
      sentinel.reset();
      r.GET("/x", [](http::Exchange& ex) { ex.Data(200, "text/plain", "ok"); });
      auto req = std::make_shared<http::Request>();
      req->method = "GET";
      req->path = req->raw_path = "/x";
      auto ex = std::make_shared<http::Exchange>(req, Context::Background(), runtime);
      exchange = ex;
      r.Serve(*ex);
      ex->Release();
      ex.reset();
      if (c.fire_first) held.FireTimers();
      if (c.run_task) held.RunTasks();
      if (c.fire_after) held.FireTimers();
      // The router goes, then the runtime drops what it still holds.
    }
    EXPECT_TRUE(exchange.expired());
    EXPECT_TRUE(alive.expired());
  }
}

}  // namespace
}  // namespace brenvix::servertools
