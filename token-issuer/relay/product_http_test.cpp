// The three fetchers against a fake product over HTTP, through the SDK's
// generated operations: the exact REST calls and the reveal answered with a
// JWE made by an independent implementation.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/httpclient/testing/fake_server.h"
#include "token-issuer/relay/ad_account_fetcher.h"
#include "token-issuer/relay/fetcher_test_support.h"
#include "token-issuer/relay/saas_app_fetcher.h"
#include "token-issuer/relay/static_secret_fetcher.h"

namespace brenvix::relay {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;

// Serves as the single access method in both account listings. The directory test also parses it
// to build the reveal body it expects, so an edit here changes both sides together.
constexpr std::string_view kUam =
    R"({"identity":"svc","access_credential":"password","brokered":false,"server_host_name":"",)"
    R"("user_access_type":"reveal_password","resource_status":"ok","sudo_display_name":"",)"
    R"("rule_ids":["rule-1"]})";

// The public key a reveal request carries, encrypted to by the oracle.
FakeResponse Reveal(const RecordedRequest& r, std::string_view member, const std::string& value) {
  // Encrypts to the key found in the request instead of a fixed one, so a fetcher recovers the
  // value only if it sent the public half of the private key it decrypts with.
  auto body = nlohmann::json::parse(r.body);
  xrm::RawJSONWebKey key;
  EXPECT_TRUE(xrm::Unmarshal(body["public_key"].dump(), key));
  nlohmann::json answer = {{"id", "x"}, {"name", "x"}};
  // The member's name varies by route: secret_jwe for static secrets, password_jwe for accounts.
  answer[std::string(member)] = testing::EncryptTo(key, value, testing::Encrypter::kOracle);
  return FakeResponse::Json(200, answer.dump());
}

// Plays the product for one team. The ids in later routes are those handed out by earlier answers,
// such as dom-1 and then ad-1, so a fetcher that passes on a wrong id ends at the 404 below.
// Routes match on the path without its query; the tests check queries through Calls.
FakeResponse Product(const RecordedRequest& r) {
  const std::string path = r.Path();
  const std::string base = "/v1/teams/team%20a";
  if (r.method == "POST" && path == base + "/resolve_secret") {
    return FakeResponse::Json(
        200, R"({"id":"sec-1","name":"S","resource_group":{"id":"rg-1"},"project":{"id":"pr-1"}})");
  }
  if (r.method == "POST" && path == base + "/resource_groups/rg-1/projects/pr-1/secrets/sec-1") {
    // The plaintext of a static secret is a JSON object, and the test's configuration names the
    // field password to be taken from it. The account routes encrypt the bare password.
    return Reveal(r, "secret_jwe", R"({"password":"static-pa55"})");
  }
  if (r.method == "GET" && path == base + "/active_directory") {
    return FakeResponse::Json(200, R"({"list":[{"id":"dom-1","domain":"CORP",)"
                                   R"("brenvo_app_instance_id":"i","status":"CONNECTED"}]})");
  }
  if (r.method == "GET" && path == base + "/active_directory/dom-1/accounts") {
    return FakeResponse::Json(
        200, R"({"list":[{"account":{"id":"ad-1","username":"svc","account_status_detail":"VAULTED"}}]})");
  }
  if (r.method == "GET" && path == base + "/active_directory/dom-1/accounts/ad-1/user_access_methods") {
    return FakeResponse::Json(200, R"({"list":[)" + std::string(kUam) + "]}");
  }
  if (r.method == "POST" && path == base + "/active_directory/dom-1/accounts/ad-1/reveal_credentials") {
    return Reveal(r, "password_jwe", "ad-pa55");
  }
  if (r.method == "GET" && path == base + "/saas_apps") {
    return FakeResponse::Json(
        200, R"({"list":[{"app_instance_id":"app-1","app_instance_name":"crm","global_app_name":"g",)"
             R"("app_instance_brn":"b","password_rotation_strategy":"USING_ADMIN","team_id":"t",)"
             R"("created_at":"2024-01-01T00:00:00Z","updated_at":"2024-01-01T00:00:00Z"}]})");
  }
  if (r.method == "GET" && path == base + "/saas_apps/app-1/accounts") {
    return FakeResponse::Json(
        200, R"({"list":[{"account":{"id":"sa-1","username":"svc","account_status_detail":"VAULTED"}}]})");
  }
  if (r.method == "GET" && path == base + "/saas_apps/app-1/accounts/sa-1/user_access_methods") {
    return FakeResponse::Json(200, R"({"list":[)" + std::string(kUam) + "]}");
  }
  if (r.method == "POST" && path == base + "/saas_apps/app-1/accounts/sa-1/reveal_credentials") {
    return Reveal(r, "password_jwe", "saas-pa55");
  }
  // Also answers a known path asked for with the wrong method, or any path of another team.
  return FakeResponse::Json(404, R"({"message":"no such route"})");
}

// Joins the fake product with the test keys of the base class. GoogleTest builds a new fixture for
// each test, so the recorded requests start empty and can be compared as a complete list.
class ProductOverHTTP : public testing::KeyCopyTest {
 protected:

  // "METHOD target" of every request, and each carried the caller's token.
  std::vector<std::string> Calls() {
    // Keeps the order in which requests were recorded, so a comparison fixes the sequence as well
    // as the set of calls. The target includes the query, and the token check runs as a side
    // effect.
    std::vector<std::string> out;
    for (const auto& r : server_.Requests()) {
      EXPECT_EQ(r.Header("X-BVX-Token"), "tok") << r.target;
      out.push_back(r.method + " " + r.target);
    }
    return out;
  }
  // Counts from 0 in the same order as Calls; an index past the last request throws.
  std::string BodyOf(std::size_t i) { return server_.Requests().at(i).body; }

  FakeServer server_{Product};
};

TEST_F(ProductOverHTTP, StaticSecretIsRevealedAndDecrypted) {
  auto f = NewStaticSecretFetcher(Context::Background(), NewXRMClient);
  ASSERT_TRUE(f) << f.error().Message();
  conjurshared::StaticSecretConfig cfg{server_.BaseUrl(), "team a", "RG", "P", "a/b", "S",
                                       "password"};
  // The token is passed per call and not at construction, which is why Calls can look for it on
  // the requests.
  auto value = (*f)->Perform(Context::Background(), cfg, keys_.Fetcher(), "tok");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "static-pa55");
  EXPECT_EQ(Calls(), (std::vector<std::string>{
                         "POST /v1/teams/team%20a/resolve_secret",
                         "POST /v1/teams/team%20a/resource_groups/rg-1/projects/pr-1/secrets/sec-1"}));
  // Bodies are compared as text, so member order counts along with the values. The folder path a/b
  // stays one string with its slash unescaped.
  EXPECT_EQ(BodyOf(0),
            R"({"parent_folder_path":"a/b","project":{"name":"P","type":"project"},)"
            R"("resource_group":{"name":"RG","type":"resource_group"},"secret_name":"S"})");
  // The key sent must be the public half of the shared test pair, although the fetcher works with
  // a key obtained through keys_.
  EXPECT_EQ(BodyOf(1),
            R"({"public_key":)" + *testing::TestPair().RawPublicKey.MarshalJSON() + "}");
}

TEST_F(ProductOverHTTP, ActiveDirectoryPasswordIsRevealedAndDecrypted) {
  auto f = NewADAccountFetcher(Context::Background(), NewXRMClient);
  ASSERT_TRUE(f) << f.error().Message();
  conjurshared::ADAccountConfig cfg{server_.BaseUrl(), "team a", "CORP", "svc"};
  auto value = (*f)->Perform(Context::Background(), cfg, keys_.Fetcher(), "tok");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "ad-pa55");
  // The second call uses dom-1 from the first answer and the third uses ad-1 from the second. The
  // last two differ in their ends: user_access_methods is read before reveal_credentials is
  // posted.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{
                "GET /v1/teams/team%20a/active_directory?domain=CORP",
                "GET /v1/teams/team%20a/active_directory/dom-1/accounts?account_name=svc",
                "GET /v1/teams/team%20a/active_directory/dom-1/accounts/ad-1/user_access_methods"
                "?privilege_type=reveal_password",
                "POST /v1/teams/team%20a/active_directory/dom-1/accounts/ad-1/reveal_credentials"}));
  // The expected method is parsed and serialized again, so its text follows the SDK's own member
  // order and not that of kUam. Its rule ids have to survive the trip through the listing and
  // back.
  xrm::UserAccessMethodWithRuleIds uam;
  ASSERT_TRUE(xrm::Unmarshal(kUam, uam));
  EXPECT_EQ(BodyOf(3), "{\"public_key\":" + *testing::TestPair().RawPublicKey.MarshalJSON() +
                           ",\"user_access_method\":" + *uam.MarshalJSON() + "}");
}

TEST_F(ProductOverHTTP, SaaSAppPasswordIsRevealedAndDecrypted) {
  auto f = NewSaaSAppFetcher(Context::Background(), NewXRMClient);
  ASSERT_TRUE(f) << f.error().Message();
  conjurshared::SaaSAppConfig cfg{server_.BaseUrl(), "team a", "crm", "svc"};
  auto value = (*f)->Perform(Context::Background(), cfg, keys_.Fetcher(), "tok");
  ASSERT_TRUE(value) << value.error().Message();
  EXPECT_EQ(*value, "saas-pa55");
  // Has the same four steps as the directory test, with app-1 and sa-1 as the ids passed along and
  // the filters named contains and username.
  EXPECT_EQ(Calls(),
            (std::vector<std::string>{
                "GET /v1/teams/team%20a/saas_apps?contains=crm",
                "GET /v1/teams/team%20a/saas_apps/app-1/accounts?username=svc",
                "GET /v1/teams/team%20a/saas_apps/app-1/accounts/sa-1/user_access_methods"
                "?privilege_type=reveal_password",
                "POST /v1/teams/team%20a/saas_apps/app-1/accounts/sa-1/reveal_credentials"}));
}

TEST_F(ProductOverHTTP, ProductRefusalsCarryTheirStatusCode) {
  // An unknown team: every route answers 404.
  auto f = NewSaaSAppFetcher(Context::Background(), NewXRMClient);
  ASSERT_TRUE(f);
  // The team other matches no route of Product, so the first listing is refused and the fetcher
  // has no parent id to go on with.
  conjurshared::SaaSAppConfig cfg{server_.BaseUrl(), "other", "crm", "svc"};
  auto got = (*f)->Perform(Context::Background(), cfg, keys_.Fetcher(), "tok");
  ASSERT_FALSE(got);
  // The code is looked up in the error's chain, so it must survive any wrapping the fetcher adds.
  EXPECT_EQ(got.error().FindCode(conjurshared::ConjurCodes::kDomain), 6009);
  EXPECT_NE(got.error().Message().find("failed to list SaaS app instances (404): "),
            std::string::npos)
      << got.error().Message();
}

}  // namespace
}  // namespace brenvix::relay
