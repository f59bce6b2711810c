// A workload written for Conjur logs in under "/conjur" and reads its
// variables, through the real service host, against a fake product (its
// issue-token endpoint and its secrets) and a scripted mapper.
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/base64.h"
#include "platform/httpclient/testing/fake_server.h"
#include "token-issuer/api/conjur_server/server.h"
#include "token-issuer/conjur/service.h"
#include "token-issuer/conjur/testing_fakes.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace brenvix::conjur {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;
using servertools::testing::CaptureLog;
using servertools::testing::Client;
namespace host = brenvix::service::tokenissuer;

// The fake product looks for this text anywhere in the request body, and the log check at the end
// searches for its tail, WORKLOADAPIKEY. A changed key has to be changed there as well.
constexpr std::string_view kAPIKey = "bvxkey_v1_WORKLOADAPIKEY";
constexpr std::string_view kAccessToken = "eyJ0eXAiOiJKV1QrQlZYQVQifQ.eyJzdWIiOiJhcHAifQ.SIGNED";
constexpr std::string_view kPassword = "Pa55-w0rd<&>";

TEST(ConjurEndToEndTest, WorkloadLogsInAndReadsVariables) {
  // The product: issues the access token for the workload's API key.
  FakeServer product([](const RecordedRequest& r) {
    // The path holds the team and connection set in the mapper identity below, so a login relayed
    // with other names gets the 401 just as a wrong key does.
    if (r.Path() == "/v1/teams/team-a/workloads/conjur-apps/issue_token" &&
        r.body.find(std::string(kAPIKey)) != std::string::npos) {
      return FakeResponse::Json(200, "{\"token\":\"" + std::string(kAccessToken) + "\"}");
    }
    return FakeResponse::Json(401, "{\"code\":2104,\"error\":\"invalid credentials\"}");
  });

  auto mapper = std::make_shared<testing::FakeMapper>();
  mapper->identities["host/billing/app"] = {product.BaseUrl(), "team-a",      "conjur-apps",
                                            "reader",          "billing-app", false};
  mapper->secrets["prod/db/password"] = testing::StaticTarget("db-password", product.BaseUrl());
  // The single read hands the mapper account, kind and identifier apart, while the batch hands it
  // whole ids. The same target is therefore entered under both forms.
  mapper->secrets["myorg:variable:prod/db/password"] =
      testing::StaticTarget("db-password", product.BaseUrl());
  mapper->secrets["myorg:variable:prod/ad/svc"] = testing::ADTarget("svc");

  // The product's secrets, revealed only to the token it issued.
  testing::FakeFetchers fetchers;
  Fetchers f = fetchers.Get();
  // Wraps a fetcher so that it answers only when the token equals kAccessToken. It is generic
  // because each fetcher takes its own target type. A successful read thus proves that the token
  // from the Authorization header reached the fetcher in its decoded form.
  auto guard = [](auto inner) {
    return [inner](const Context& ctx, auto target,
                   const std::string& token) -> Result<std::optional<std::string>> {
      if (token != kAccessToken) return Fail(conjurshared::kBrenvixUnauthorized);
      return inner(ctx, std::move(target), token);
    };
  };
  fetchers.values = {{"db-password", std::string(kPassword)}, {"svc", "ad-secret-value"}};
  // Only these two are wrapped, since none of the ids read below resolves to a SaaS app target.
  f.static_secret = guard(f.static_secret);
  f.ad_account = guard(f.ad_account);

  CaptureLog log;
  // No relay HTTP client is passed, so the login goes through the default one to the fake product
  // over a real connection.
  auto service = NewService(Context::Background(), f, mapper, {WithLogger(log.Logger())});
  ASSERT_TRUE(service) << service.error().Message();

  servertools::ServerConfig cfg = servertools::NewServerConfig(servertools::testing::FreePort());
  cfg.MinFailureDuration = Duration::zero();
  cfg.SendNoCacheHeadersForConjur = true;
  CancelFunc cancel;
  auto svc = host::NewService(
      cfg, {host::WithCtxOption(Context::Background().WithCancel(&cancel)),
            host::WithListenHost("127.0.0.1"), host::WithLogger(log.Logger()),
            host::WithConjurMimicHandler(tokenissuer::api::conjur_server::ConjurRoutes(*service))});
  ASSERT_TRUE(svc) << svc.error().Message();
  // Run() holds its thread until the context is cancelled, so it gets one of its own. The lambda
  // refers to svc on this stack, which is why the thread is joined before the test body ends.
  std::thread runner([&] { (void)(*svc)->Run(); });
  ASSERT_TRUE((*svc)->IsReady()->WaitFor(5s));
  auto client = Client::Connect((*svc)->Port());
  ASSERT_TRUE(client);

  // Log in as a Conjur host, asking for the token pre-encoded.
  auto login =
      (*client)->Do("POST", "/conjur/authn/myorg/host%2Fbilling%2Fapp/authenticate",
                    {{"Content-Type", "text/plain"}, {"Accept-Encoding", "base64"}}, kAPIKey);
  ASSERT_TRUE(login);
  EXPECT_EQ(login->status, 200) << login->body;
  EXPECT_EQ(login->headers.Get("Cache-Control"), "no-store, no-cache, must-revalidate, private");
  const std::string conjur_token = login->body;
  EXPECT_EQ(base64::Decode(conjur_token, base64::kStd), std::string(kAccessToken));

  // The header carries the base64 text exactly as the login returned it, not the decoded access
  // token.
  const std::vector<std::pair<std::string, std::string>> auth = {
      {"Authorization", "Token token=\"" + conjur_token + "\""}};
  auto one = (*client)->Do("GET", "/conjur/secrets/myorg/variable/prod%2Fdb%2Fpassword", auth);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->status, 200) << one->body;
  EXPECT_EQ(one->headers.Get("Content-Type"), "text/plain");
  EXPECT_EQ(one->body, kPassword);

  auto batch = (*client)->Do("GET",
                             "/conjur/secrets?variable_ids=myorg%3Avariable%3Aprod%2Fdb%2Fpassword,"
                             "myorg%3Avariable%3Aprod%2Fad%2Fsvc",
                             auth);
  ASSERT_TRUE(batch);
  EXPECT_EQ(batch->status, 200) << batch->body;
  // The keys come out sorted, since the service collects the batch in a std::map: prod/ad/svc
  // stands first although prod/db/password was asked for first.
  EXPECT_EQ(batch->body,
            "{\"myorg:variable:prod/ad/svc\":\"ad-secret-value\","
            "\"myorg:variable:prod/db/password\":\"Pa55-w0rd\\u003c\\u0026\\u003e\"}\n");

  // Someone else's token reads nothing.
  auto stranger = (*client)->Do("GET", "/conjur/secrets/myorg/variable/prod%2Fdb%2Fpassword",
                                {{"Authorization", "Token token=\"not-the-token\""}});
  // The path is that of the successful read above, so the token alone makes the difference.
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 401);
  EXPECT_EQ(stranger->body,
            "{\"code\":6014,\"error\":\"unauthorized access to Brenvix service\"}\n");

  // A wrong API key is refused by the product and answered as Conjur does.
  auto refused = (*client)->Do("POST", "/conjur/authn/myorg/host%2Fbilling%2Fapp/authenticate",
                               {{"Content-Type", "text/plain"}}, "bvxkey_v1_WRONG");
  ASSERT_TRUE(refused);
  // The fake refuses with code 2104 and its own wording, but the workload must see code 401 and
  // the Conjur text instead.
  EXPECT_EQ(refused->status, 401);
  EXPECT_EQ(refused->body,
            "{\"code\":401,\"error\":\"The API credentials provided are invalid.\"}\n");

  // The order matters: the client lets go of its connection, the cancel makes Run() return, and
  // only then can join() finish. Joining before the cancel would wait forever. After the join the
  // runner thread can add no more log records.
  client->reset();
  cancel();
  runner.join();

  // No credential, token or secret value in any log line, the access log
  // included.
  ASSERT_FALSE(log.Records().empty());
  // Message and text attributes are joined into one line, because a value passed as an attribute
  // would not show up in the message.
  for (const auto& r : log.Records()) {
    std::string line = r.message;
    for (const auto& a : r.attrs) {
      if (auto t = r.Text(a.key)) line += " " + *t;
    }
    // Short pieces are searched where a value might be logged in altered form: Pa55 is still found
    // if the rest of the password was escaped. The base64 token is listed beside kAccessToken
    // because neither text contains the other.
    for (std::string_view secret :
         {std::string_view("WORKLOADAPIKEY"), kAccessToken, std::string_view(conjur_token),
          std::string_view("Pa55"), std::string_view("ad-secret-value")}) {
      EXPECT_EQ(line.find(secret), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace brenvix::conjur
