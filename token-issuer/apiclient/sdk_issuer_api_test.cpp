// The registration calls through the issuer's own product client (no
// authorization, trusted domain = the configured host) against a fake product.
#include "token-issuer/apiclient/sdk_issuer_api.h"

#include <gtest/gtest.h>

#include "client/xrm/api_client.h"
#include "platform/httpclient/testing/fake_server.h"
#include "token-issuer/errors/errors.h"
#include "token-issuer/signer/signer.h"

namespace brenvix::apiclient {
namespace {

namespace errors = tokenissuer::errors;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;

// The signer is static, so its keys are made once and shared by the tests here, while each call
// builds a fresh client bound to the given server. A client that fails to build is reported by
// EXPECT before it is dereferenced.
std::shared_ptr<Wrapper> MakeWrapper(const FakeServer& server) {
  static const auto signer = *signer::NewSigner();
  auto client = xrm::NewAPIClient(
      {xrm::WithHost(server.BaseUrl()), xrm::WithTrustedDomainOverride("127.0.0.1"),
       xrm::WithNoAuthorization(), xrm::WithClientFeatures({})},
      [](std::string_view) { return std::optional<std::string>(); });
  EXPECT_TRUE(client) << client.error().Message();
  return *Wrapper::NewAPIClientWrapper(NewSDKIssuerAPI(*client), NewSignerKeyHolder(signer));
}

// Follows one registration through wrapper, SDK and HTTP, checking first what was read from the
// answer and then what was sent.
TEST(SDKIssuerAPI, BecomeIssuerOnTheWire) {
  FakeServer server([](const RecordedRequest&) {
    FakeResponse r = FakeResponse::Json(
        200, R"({"team_id":"t1","workload_connection_id":"wc1","name":"ci",)"
             R"("workload_connection_type":"JWT_STATIC","token_ttl_in_seconds":300,)"
             R"("cedar_policy":"","workload_identity_claim":"sub","signature":"proof",)"
             R"("jwt_config":{"jwks":{"keys":[{"kty":"OKP","crv":"Ed25519","x":"abc"}]}}})");
    r.headers.emplace_back("ETag", "\"e1\"");
    r.headers.emplace_back("Cache-Control", "max-age=120");
    return r;
  });
  auto wrapper = MakeWrapper(server);
  auto got = wrapper->BecomeIssuer(Context::Background(), "acme", "ci/x", "");
  ASSERT_FALSE(got.error) << got.error->Message();
  EXPECT_EQ(got.record->etag, "\"e1\"");
  EXPECT_EQ(got.record->ttl, std::chrono::seconds(120));
  ASSERT_TRUE(got.record->issuer_response);
  EXPECT_EQ(got.record->issuer_response->Signature, "proof");
  ASSERT_TRUE(got.record->issuer_response->JwtConfig->Jwks);

  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  // The slash in the connection name "ci/x" has to arrive as %2F; left bare it would split the
  // name into two path segments.
  EXPECT_EQ(reqs[0].target, "/v1/_internal/teams/acme/connections/workloads/ci%2Fx/become-issuer");
  // The presence check matters beside the value check: an empty tag must still be sent as a
  // header, not left out.
  EXPECT_TRUE(reqs[0].HasHeader("If-None-Match"));
  EXPECT_EQ(reqs[0].Header("If-None-Match"), "");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("Accept"), "application/json");
  EXPECT_FALSE(reqs[0].HasHeader("Authorization"));
  EXPECT_NE(reqs[0].body.find("\"public_key\":{"), std::string::npos);
  EXPECT_NE(reqs[0].body.find("\"encryption_public_key\":{"), std::string::npos);
  // "d" is the private member of a JWK, so neither key in the body may contain it.
  EXPECT_EQ(reqs[0].body.find("\"d\":"), std::string::npos);
}

TEST(SDKIssuerAPI, StatusesBecomeTheWrappersCodes) {
  int status = 304;
  // The handler captures status by reference, so one server gives all three answers as the test
  // changes the variable between calls.
  FakeServer server([&](const RecordedRequest&) {
    // The 404 needs a JSON body to get the typed not-found error, whose text appears in the
    // message expected below.
    if (status == 404) return FakeResponse::Json(404, R"({"message":"no such connection"})");
    FakeResponse r;
    r.status = status;
    return r;
  });
  auto wrapper = MakeWrapper(server);
  // A 304 has no body to decode and still has to come back as the not-modified code, not as a
  // plain failure.
  auto nm = wrapper->BecomeIssuer(Context::Background(), "acme", "ci", "\"e1\"");
  ASSERT_TRUE(nm.error);
  EXPECT_TRUE(errors::HasCode(*nm.error, errors::kDataNotModified));
  EXPECT_EQ(server.Requests().back().Header("If-None-Match"), "\"e1\"");

  status = 404;
  auto nf = wrapper->BecomeIssuer(Context::Background(), "acme", "ci", "");
  ASSERT_TRUE(nf.error);
  EXPECT_EQ(errors::FindInternalCode(*nf.error), errors::kWorkloadConnectionNotFound);
  EXPECT_EQ(nf.error->Message(),
            "BVX client returned workload connection not found and error returned: got http status "
            "code 404, providing non-default result: workload connection not found");

  // A server failure is passed through without an internal code, which keeps it distinct from a
  // missing connection.
  status = 500;
  auto failed = wrapper->BecomeIssuer(Context::Background(), "acme", "ci", "");
  ASSERT_TRUE(failed.error);
  EXPECT_FALSE(errors::FindInternalCode(*failed.error));
}

}  // namespace
}  // namespace brenvix::apiclient
