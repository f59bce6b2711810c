// The three operations the token issuer and the client's encryption depend
// on, with the answers those callers rely on: 304 as no result and no error,
// 404 typed beside its response, ETag and Cache-Control readable, and the key
// set written back under "keys".
#include <gtest/gtest.h>

#include <string>

#include "client/xrm/api_client.h"
#include "client/xrm/errors.h"
#include "client/xrm/ops/api_teams.h"
#include "client/xrm/ops/api_workload_connections.h"
#include "platform/httpclient/testing/fake_server.h"

namespace xrm {
namespace {

using brenvix::Context;
using brenvix::httpclient::testing::FakeResponse;
using brenvix::httpclient::testing::FakeServer;
using brenvix::httpclient::testing::RecordedRequest;

// Each test fills answer_, then executes a request: the server's handler returns the current
// answer_ for every request, so one setting serves any number of calls until it is replaced.
class TokenPathOps : public ::testing::Test {
 protected:
  // The handler captures this and reads answer_ at request time, not at construction. The client
  // needs the server's base URL, so server_ has to be built before client_. The lookup function
  // returns nothing for every name, so no outside setting reaches the client through it.
  TokenPathOps()
      : server_([this](const RecordedRequest&) { return answer_; }),
        client_(*NewAPIClient({WithHost(server_.BaseUrl()), WithTrustedDomainOverride("127.0.0.1"),
                               WithNoAuthorization(), WithClientFeatures({})},
                              [](std::string_view) { return std::optional<std::string>(); })) {}

  // Only builds the request; nothing is sent until the test calls Execute. IfNoneMatch is called
  // even for an empty etag, and that is why the header still goes out with an empty value.
  ApiWorkloadConnectionBecomeIssuerRequest BecomeIssuer(std::string etag) const {
    WorkloadConnectionBecomeIssuerRequest body;
    EXPECT_TRUE(Unmarshal(R"({"public_key":{"kty":"OKP","crv":"Ed25519","x":"pub"},)"
                          R"("encryption_public_key":{"kty":"RSA","n":"nn","e":"AQAB"}})",
                          body));
    return client_->WorkloadConnectionsAPI
        ->WorkloadConnectionBecomeIssuer(Context::Background(), "acme", "ci")
        .WorkloadConnectionBecomeIssuerRequest(body)
        .IfNoneMatch(std::move(etag));
  }
  // The fixed names "acme", "wc1" and "k1" reappear in the request target that the wire test
  // checks.
  ApiGetWorkloadConnectionAPIKeyValidationMetadataRequest KeyMetadata(std::string etag) const {
    return client_->WorkloadConnectionsAPI
        ->GetWorkloadConnectionAPIKeyValidationMetadata(Context::Background(), "acme", "wc1", "k1")
        .IfNoneMatch(std::move(etag));
  }
  // Needs at least one recorded request, since back() on an empty list is undefined. The copy
  // keeps its content when later requests arrive.
  RecordedRequest Last() const { return server_.Requests().back(); }

  // Declared before server_, so it is built first and destroyed last: the handler can read it for
  // as long as the server lives.
  FakeResponse answer_;
  FakeServer server_;
  std::shared_ptr<APIClient> client_;
};

TEST_F(TokenPathOps, BecomeIssuerRegistersAndReadsTheConfiguration) {
  answer_ = FakeResponse::Json(
      200, R"({"team_id":"t1","workload_connection_id":"wc1","name":"ci",)"
           R"("workload_connection_type":"JWT_STATIC","token_ttl_in_seconds":300,)"
           R"("cedar_policy":"permit(principal, action, resource);",)"
           R"("workload_identity_claim":"sub"})");
  // Headers have to be set after the assignment above, which replaces the whole response and would
  // discard them.
  answer_.headers = {{"ETag", "\"e2\""}, {"Cache-Control", "max-age=120"}};
  auto got = BecomeIssuer("").Execute();
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->GetWorkloadConnectionId(), "wc1");
  EXPECT_EQ(got.result->GetTokenTtlInSeconds(), 300);
  ASSERT_TRUE(got.response);
  EXPECT_EQ(got.response->headers.Get("ETag"), "\"e2\"");
  EXPECT_EQ(got.response->headers.Get("Cache-Control"), "max-age=120");

  const RecordedRequest r = Last();
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/v1/_internal/teams/acme/connections/workloads/ci/become-issuer");
  ASSERT_TRUE(r.HasHeader("If-None-Match"));  // empty, but sent
  EXPECT_EQ(r.Header("If-None-Match"), "");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.Header("Accept"), "application/json");
  // The keys come out sorted at both levels: the helper's input has "public_key" first and "kty"
  // before "crv", while the sent body starts with "encryption_public_key" and "crv".
  EXPECT_EQ(r.body,
            R"({"encryption_public_key":{"e":"AQAB","kty":"RSA","n":"nn"},)"
            R"("public_key":{"crv":"Ed25519","kty":"OKP","x":"pub"}})");
}

TEST_F(TokenPathOps, NotModifiedAndNotFound) {
  // Starts from a default response so that nothing of an earlier answer remains, then sets just
  // the status and one header.
  answer_ = FakeResponse{};
  answer_.status = 304;
  answer_.headers = {{"Cache-Control", "max-age=60"}};
  // Not modified: no result, so an error, beside the answer and its headers.
  auto same = BecomeIssuer("\"e1\"").Execute();
  ASSERT_TRUE(same.error);
  EXPECT_EQ(same.error->Message(), "no result in the answer: status 304 has no body");
  // The status can be read from the error alone, without looking at the response.
  EXPECT_EQ(StatusCodeOf(*same.error), 304);
  EXPECT_FALSE(same.result);
  ASSERT_TRUE(same.response);
  EXPECT_EQ(same.response->status, 304);
  EXPECT_EQ(same.response->headers.Get("Cache-Control"), "max-age=60");
  EXPECT_EQ(Last().Header("If-None-Match"), "\"e1\"");

  // answer_ is still the 304, so the second operation is held to the same outcome as the first.
  auto key_same = KeyMetadata("\"k\"").Execute();
  ASSERT_TRUE(key_same.error);
  EXPECT_EQ(StatusCodeOf(*key_same.error), 304);
  EXPECT_FALSE(key_same.result);
  ASSERT_TRUE(key_same.response);
  EXPECT_EQ(key_same.response->status, 304);

  // 404 comes back beside its response whatever the body.
  for (const std::string body : {R"({"code":404,"message":"gone"})", "", "not json"}) {
    // Names the body in each failure message, since the three rounds run the same checks.
    SCOPED_TRACE(body);
    answer_ = FakeResponse::Json(404, body);
    auto gone = BecomeIssuer("").Execute();
    ASSERT_TRUE(gone.error);
    ASSERT_TRUE(gone.response);
    EXPECT_EQ(gone.response->status, 404);
    // Both operations get the same body. The loop checks just the error, the response and its
    // status, because a decoded record can't be expected from an empty or non-JSON body.
    auto key_gone = KeyMetadata("").Execute();
    ASSERT_TRUE(key_gone.error);
    ASSERT_TRUE(key_gone.response);
    EXPECT_EQ(key_gone.response->status, 404);
  }
  answer_ = FakeResponse::Json(404, R"({"code":404,"message":"gone"})");
  auto typed = KeyMetadata("").Execute();
  ASSERT_TRUE(typed.error);
  // Gives a pointer to the typed error, so the ASSERT below has to pass before e is used.
  const auto* e = typed.error->As<ErrNonDefaultResponse>();
  ASSERT_TRUE(e);
  EXPECT_EQ(e->StatusCode, 404);
  // The pointer form of any_cast yields null when the stored type is not exactly NotFoundResponse,
  // where the reference form would throw.
  const auto* rec = std::any_cast<NotFoundResponse>(&e->Result);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->GetMessage(), "gone");
  // The message is built from the status; the body's "gone" is found only in the typed record.
  EXPECT_EQ(typed.error->Message(), "got http status code 404, providing non-default result");
}

TEST_F(TokenPathOps, KeyValidationMetadataOnTheWire) {
  answer_ = FakeResponse::Json(
      200, R"({"id":"k1","secret_hash_version":2,"secret_hash":"c2VjcmV0","claims":{"a":"b"}})");
  answer_.headers = {{"ETag", "\"k2\""}};
  // The request carries "k1" and the answer "k2", so a mix-up of the two tags would fail one of
  // the checks.
  auto got = KeyMetadata("\"k1\"").Execute();
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_TRUE(got.result);
  EXPECT_EQ(got.result->GetId(), "k1");
  EXPECT_EQ(got.response->headers.Get("ETag"), "\"k2\"");
  const RecordedRequest r = Last();
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.target, "/v1/_internal/teams/acme/connections/workloads/wc1/api-keys/k1");
  // A GET without a body announces no content type, unlike the POST of the first test.
  EXPECT_FALSE(r.HasHeader("Content-Type"));
  EXPECT_EQ(r.Header("Accept"), "application/json");
  EXPECT_EQ(r.Header("If-None-Match"), "\"k1\"");
  EXPECT_TRUE(r.body.empty());

  // Without the setter no If-None-Match goes out.
  ASSERT_FALSE(client_->WorkloadConnectionsAPI
                   ->GetWorkloadConnectionAPIKeyValidationMetadata(Context::Background(), "a", "b",
                                                                  "c")
                   .Execute()
                   .error);
  // Last() is called again because r still holds the earlier request. KeyMetadata("") would not do
  // here, as it calls the setter and so sends an empty header.
  EXPECT_FALSE(Last().HasHeader("If-None-Match"));
}

TEST_F(TokenPathOps, VaultKeySet) {
  answer_ = FakeResponse::Json(
      200, R"({"keys":[{"kty":"RSA","kid":"v1","alg":"RSA-OAEP-256","n":"nn","e":"AQAB"}]})");
  auto got = client_->TeamsAPI->GetVaultJWKS(Context::Background(), "acme").Execute();
  ASSERT_FALSE(got.error) << got.error->Message();
  ASSERT_TRUE(got.result);
  EXPECT_EQ(Last().target, "/v1/teams/acme/vault/jwks.json");
  EXPECT_EQ(Last().Header("Accept"), "application/json");
  auto text = got.result->MarshalJSON();
  ASSERT_TRUE(text);
  // The key's members are written sorted, "alg" first, although the answer listed "kty" first.
  EXPECT_EQ(*text, R"({"keys":[{"alg":"RSA-OAEP-256","e":"AQAB","kid":"v1","kty":"RSA","n":"nn"}]})");

  // A 204 is a success status, yet it has no body to decode, so the call reports an error and
  // still hands over the response.
  answer_ = FakeResponse{};
  answer_.status = 204;
  auto empty = client_->TeamsAPI->GetVaultJWKS(Context::Background(), "acme").Execute();
  ASSERT_TRUE(empty.error);
  EXPECT_EQ(empty.error->Message(), "no result in the answer: status 204 has no body");
  EXPECT_FALSE(empty.result);
  ASSERT_TRUE(empty.response);
  EXPECT_EQ(empty.response->status, 204);
}

}  // namespace
}  // namespace xrm
