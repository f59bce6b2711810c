// An issue-token request through the real HTTP host over HTTPS, sent by the
// issue-token client, and the token checked by an independent JOSE
// implementation.
#include <gtest/gtest.h>

#include <thread>

#include "platform/core/base64.h"
#include "platform/core/json_reader.h"
#include "token-issuer/api/client/client.h"
#include "token-issuer/api/server/server.h"
#include "token-issuer/servertools/testing/capture_log.h"
#include "token-issuer/servertools/testing/http_client.h"
#include "token-issuer/servertools/testing/test_certs.h"
#include "token-issuer/service/tokenissuer/service.h"
#include "token-issuer/signer/signer.h"
#include "token-issuer/tokenissuer/testing/fake_resolver.h"
#include "token-issuer/tokenissuer/testing/verify_token.h"
#include "token-issuer/tokenissuer/token_issuer.h"

namespace brenvix::tokenissuer {
namespace {

using namespace std::chrono_literals;
namespace svc = brenvix::service::tokenissuer;
namespace client = api::client;

// Hosts the real issue-token route over HTTPS on the loopback address, with a fake resolver in
// place of the connection lookup. A request passes from the client through the host and the routes
// to the issuer, which asks the resolver and signs the token. Each test has its own service, port
// and certificate; only the signing keys are shared.
class IssueTokenOverHTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The keys outlive the fixture object, so only the first test pays for them. If making them
    // fails, the pointer stays empty and the next test tries again.
    if (!keys_) {
      // The process's key holder, made once: its RSA key is slow to generate.
      auto keys = signer::NewSigner();
      ASSERT_TRUE(keys) << keys.error().Message();
      keys_ = *keys;
    }
    // These values come back in the first test: the 300 seconds as the distance between "iat" and
    // "exp", the proof as "jwk_proof" in the header, the repo under "brenvix.wl" and the role at
    // the end of the subject.
    auto config = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
    config->TeamId = "tid";
    config->WorkloadConnectionId = "cid";
    config->Name = "deploy";
    config->TokenTtlInSeconds = 300;
    resolver_->prototype.config = config;
    resolver_->prototype.proof = "c2lnbmF0dXJl";
    resolver_->prototype.details = models::WorkloadAuthDetails{
        {{"repo", json::Value::String("org/app")}}, "assumed-role/Deploy Role"};

    TokenIssuerOptions opts;
    // The issuer and the service both log to log_, so a test can wait there for a message from
    // either.
    opts.logger = log_.Logger();
    auto issuer = NewTokenIssuer("issuer-id", SignerOf(keys_), resolver_, opts);

    // HTTPS, as the service runs by default.
    std::string dir = servertools::testing::MakeTempDir();
    // Kept in a member because ClientOptions must later trust this very certificate.
    cert_ = servertools::testing::MakeSelfSigned("token-issuer");
    servertools::testing::WriteFile(dir + "/cert.pem", cert_.cert);
    servertools::testing::WriteFile(dir + "/key.pem", cert_.key);
    servertools::TLSConfig tls{.CertificatePath = dir + "/cert.pem",
                               .CertificateKeyPath = dir + "/key.pem"};
    servertools::ServerConfig cfg =
        servertools::NewServerConfig(servertools::testing::FreePort()).WithTLS(tls);
    // Failed answers are not held back, so the failure test does not wait for them.
    cfg.MinFailureDuration = Duration::zero();
    auto s =
        svc::NewService(cfg, {svc::WithCtxOption(ctx_), svc::WithListenHost("127.0.0.1"),
                              svc::WithLogger(log_.Logger()),
                              svc::WithTokenIssuerHandler(api::server::IssueTokenRoutes(issuer))});
    ASSERT_TRUE(s) << s.error().Message();
    // The service must be in its member before the thread starts, because the thread reaches it
    // through this.
    service_ = std::move(*s);
    runner_ = std::thread([this] { (void)service_->Run(); });
    // Connecting earlier could find nothing listening yet.
    ASSERT_TRUE(service_->IsReady()->WaitFor(5s));
    base_ = "https://127.0.0.1:" + std::to_string(service_->Port());
  }

  // The issue-token client trusting the service's certificate.
  std::vector<client::ClientOption> ClientOptions() {
    httpclient::ClientOptions o;
    // A self-signed certificate is its own issuer, so it serves as the trusted root. Without it
    // the client would reject the handshake.
    o.ca_pem = cert_.cert;
    auto http = httpclient::Client::New(o);
    EXPECT_TRUE(http) << http.error().Message();
    return {client::WithHTTPClient(client::DoerOf(*http))};
  }

  void TearDown() override {
    // Cancel first so that Run returns, then join, and destroy the service only when its thread is
    // gone. The joinable check covers a SetUp that stopped before the thread began.
    cancel_();
    if (runner_.joinable()) runner_.join();
    service_.reset();
  }

  CancelFunc cancel_;
  // Has to follow cancel_, which this initializer fills; in the other order the default
  // initialization of cancel_ would come later and undo it.
  Context ctx_ = Context::Background().WithCancel(&cancel_);
  servertools::testing::CaptureLog log_;
  static inline std::shared_ptr<const signer::Signer> keys_;
  std::shared_ptr<testing::FakeResolver> resolver_ = std::make_shared<testing::FakeResolver>();
  std::unique_ptr<svc::Service> service_;
  std::thread runner_;
  std::string base_;
  servertools::testing::PemPair cert_;
};

TEST_F(IssueTokenOverHTTPTest, TheTokenVerifiesOutsideOurCode) {
  auto c = client::NewClientWithResponses(base_, ClientOptions());
  ASSERT_TRUE(c) << c.error().Message();
  api::models::IssueRequest body;
  body.credential_type = "jwt";
  body.jwt = "workload.jwt.text";
  // The editor changes the outgoing request. The host takes the id from "x-request-id" and returns
  // it as "request-id", which is checked below.
  client::RequestEditorFn request_id = [](const Context&, client::HttpRequest& r) -> Status {
    r.headers.Set("x-request-id", "e2e-request-1");
    return {};
  };
  auto r =
      (*c)->IssueBVXTokenWithResponse(Context::Background(), "ACME", "deploy", body, {request_id});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->StatusCode(), 200) << r->Body;
  EXPECT_EQ(r->HTTPResponse->headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r->HTTPResponse->headers.Get("request-id"), "e2e-request-1");
  // The body is compared at its very end because the operation's JSON closes with a newline.
  EXPECT_TRUE(r->Body.ends_with("\"}\n"));
  ASSERT_TRUE(r->JSON200);
  const std::string& token = r->JSON200->token;
  EXPECT_EQ(resolver_->seen_team(), "acme");  // lower-cased by the host

  // The header is the part before the first dot. A failed decode becomes an empty string, so it
  // shows up as a mismatch below instead of a crash.
  std::string header =
      base64::Decode(token.substr(0, token.find('.')), base64::kRawUrl).value_or("");
  // Compared as text, so the order of the members and the absence of spaces are pinned too.
  EXPECT_EQ(header, R"({"alg":"EdDSA","jwk_proof":"c2lnbmF0dXJl","typ":"JWT+BVXAT"})");

  auto pub = keys_->PublicKey().PublicJson();
  ASSERT_TRUE(pub);
  // Only the public key and the token are handed over, so the check does not lean on our own
  // verification code.
  auto verified = testing::VerifyWithJoserfc(*pub, token);
  ASSERT_TRUE(verified) << verified.error().Message();
  EXPECT_EQ(verified->header, header);
  auto claims = json::ParseDocument(verified->payload);
  ASSERT_TRUE(claims);
  // The slash and the space of "assumed-role/Deploy Role" become %2F and %20, which keeps the role
  // a single segment of the subject.
  EXPECT_EQ(claims->Find("sub")->AsString(), "bvx://acme/deploy/assumed-role%2FDeploy%20Role");
  EXPECT_EQ(claims->Find("brenvix.tn")->AsString(), "acme");
  EXPECT_EQ(json::Encode(*claims->Find("brenvix.wl")), R"({"repo":"org/app"})");
  // The difference is checked rather than the times themselves, so the result does not depend on
  // the clock.
  EXPECT_EQ(claims->Find("exp")->AsInt() - claims->Find("iat")->AsInt(), 300);
}

TEST_F(IssueTokenOverHTTPTest, FailuresThroughTheHost) {
  auto c = client::NewClientWithResponses(base_, ClientOptions());
  ASSERT_TRUE(c);
  api::models::IssueRequest body;
  body.credential_type = "jwt";
  body.jwt = "x";

  // Validation: the router framing, every failure reported.
  auto r =
      (*c)->IssueBVXTokenWithResponse(Context::Background(), std::string(256, 'a'), "a b", body);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode(), 400);
  // The charset tells the two framings apart: validation errors carry it, while answers from the
  // operation itself are plain "application/json".
  EXPECT_EQ(r->HTTPResponse->headers.Get("Content-Type"), "application/json; charset=utf-8");
  // This request sent no id of its own, so the host has to supply one.
  EXPECT_TRUE(r->HTTPResponse->headers.Has("request-id"));
  ASSERT_TRUE(r->JSON400);
  // Two inputs are wrong at once: a team name of 256 characters, one over the limit, and a
  // connection name with a space. Both are reported, the team name first, rather than stopping at
  // the first failure.
  ASSERT_EQ(r->JSON400->error_cause.size(), 2u);
  EXPECT_EQ(r->JSON400->error_cause[0].error, "maximum string length is 255");
  EXPECT_EQ(r->JSON400->error_cause[1].location, "connection_name");

  // A resolver failure: 404 code 2003, in the operation framing.
  resolver_->SetFailure(Error("product API timed out"));
  r = (*c)->IssueBVXTokenWithResponse(Context::Background(), "team", "conn", body);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode(), 404);
  EXPECT_EQ(r->Body, "{\"code\":2003,\"error\":\"workload connection not found\"}\n");
  EXPECT_EQ(r->HTTPResponse->headers.Get("Content-Type"), "application/json");
  EXPECT_FALSE(log_.WaitFor("failed to get or create workload authenticator with factory").empty());

  // A body the document allows but the decoder cannot read: the error writer.
  auto plain = client::NewClient(base_, ClientOptions());
  // This client returns the response as it came, without decoding it into typed results.
  ASSERT_TRUE(plain);
  auto raw = (*plain)->IssueBVXToken(Context::Background(), "team", "conn", body,
                                     {[](const Context&, client::HttpRequest& req) -> Status {
                                       // The editor replaces the body after the client has encoded
                                       // it, because the typed request holds "jwt" as text and
                                       // could not express a number there. The resolver is still
                                       // set to fail with 404, so the 400 below shows that the
                                       // request was refused before it got that far.
                                       req.body =
                                           R"({"credential_type":"jwt","role_hint":"r","JWT":5})";
                                       return {};
                                     }});
  ASSERT_TRUE(raw) << raw.error().Message();
  EXPECT_EQ(raw->status, 400);
  EXPECT_NE(raw->body.find("\"error\":"), std::string::npos) << raw->body;
}

}  // namespace
}  // namespace brenvix::tokenissuer
