#include "token-issuer/servertools/middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

}  // namespace
}  // namespace brenvix::servertools
