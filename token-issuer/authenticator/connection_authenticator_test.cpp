#include "token-issuer/authenticator/connection_authenticator.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "tests/fixtures/sts/presign.h"
#include "token-issuer/authenticator/apikey/authenticator.h"
#include "token-issuer/authenticator/apikey/test_keys.h"
#include "token-issuer/authenticator/awsiam/authenticator.h"
#include "token-issuer/authenticator/jwt/authenticator.h"
#include "token-issuer/authenticator/jwt/test_log.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator {
namespace {

namespace ec = tokenissuer::errors;
using tokenissuer::api::models::IssueRequest;
using tokenissuer::models::WorkloadAuthDetails;
using Config = std::shared_ptr<xrm::WorkloadConnectionBecomeIssuerResponse>;

// One authenticator with a credential it accepts: `run` builds it for the
// configuration (with the prepared policy when one is given) and
// authenticates the credential.
struct Subject {
  std::string name;
  std::string component;  // of its log lines
  std::string identity;   // of the credential
  std::function<Result<WorkloadAuthDetails>(const Config&,
                                            std::shared_ptr<const cedar::PreparedPolicy>)>
      run;
};

Result<WorkloadAuthDetails> Authenticate(Result<std::unique_ptr<ConnectionAuthenticator>> a,
                                         std::shared_ptr<const cedar::PreparedPolicy> prepared,
                                         const IssueRequest& request) {
  if (!a) return Fail(a.error());
  if (prepared) (*a)->UsePreparedPolicy(std::move(prepared));
  auto doc = (*a)->ExtractWorkloadIdentityDocument(Context::Background(), request);
  if (!doc) return Fail(doc.error());
  return (*a)->AuthenticateAndExtractFields(Context::Background(), *doc);
}

Subject JWTSubject() {
  auto key = jose::GenerateEd25519().value().WithKeyId("k1");
  auto set = std::make_shared<const jose::JwkSet>(std::vector<jose::Jwk>{key.PublicKey()});
  IssueRequest request;
  request.credential_type = "jwt";
  // An audience of two, which the policy sees as its first and names in a
  // Warn line.
  request.jwt = jose::SignEdDSA(R"({"alg":"EdDSA","kid":"k1"})",
                                R"({"sub":"wl-1","aud":["api","other"]})", key)
                    .value();
  return {"JWT", "JWTAuthenticator", "wl-1", [=](const Config& cfg, auto prepared) {
            return Authenticate(
                jwt::Authenticator::NewAuthenticator(Context::Background(), set, cfg),
                std::move(prepared), request);
          }};
}

class FixedHashCache final : public apikey::APIKeyHashCache {
 public:
  explicit FixedHashCache(std::shared_ptr<const tokenissuer::models::APIKeyHashRecord> r)
      : record_(std::move(r)) {}
  Result<std::shared_ptr<const tokenissuer::models::APIKeyHashRecord>> GetOrLoad(
      const Context&, const std::string&, const std::string&, const std::string&) override {
    return record_;
  }

 private:
  std::shared_ptr<const tokenissuer::models::APIKeyHashRecord> record_;
};

Subject APIKeySubject() {
  static const std::vector<unsigned char> kPepper(32, 0x11);
  apikey::testing::Signer signer;
  apikey::APIKey key = signer.Make(7);
  auto meta = std::make_shared<xrm::WorkloadConnectionAPIKeyValidationMetadata>();
  meta->Id = "wak-123";
  meta->SetClaims({{"env", "prod"}});
  meta->SecretHashVersion = 7;
  meta->SecretHash = apikey::testing::HashB64(kPepper, key.Secret);
  auto record = std::make_shared<tokenissuer::models::APIKeyHashRecord>();
  record->metadata = std::move(meta);
  auto cache = std::make_shared<FixedHashCache>(std::move(record));
  IssueRequest request;
  request.credential_type = "api_key";
  request.api_key = apikey::testing::Text(key);
  return {"API_KEY", "APIKeyAuthenticator", "wak-123", [=](const Config& cfg, auto prepared) {
            return Authenticate(apikey::Authenticator::NewAuthenticator(
                                    "team-a", signer.PublicSet(), kPepper, cache, cfg),
                                std::move(prepared), request);
          }};
}

// Answers every request as STS would for user alice of the connection's
// account.
class AliceClient final : public awsiam::AWSIdentityClient {
 public:
  Result<awssts::CallerIdentity> GetCallerIdentity(
      const Context&, const std::shared_ptr<const awssts::SignedRequest>&) const override {
    return awssts::CallerIdentity{"123456789012", "arn:aws:iam::123456789012:user/alice",
                                  "AIDAALICE"};
  }
};

Subject AWSIAMSubject() {
  const brenvix::testing::sts::Presigned p =
      brenvix::testing::sts::Presign("--region us-west-2 --access-key AKIAIOSFODNN7EXAMPLE");
  IssueRequest request;
  request.credential_type = "aws_iam";
  request.aws_signed_request = {
      base64::Encode(p.body, base64::kStd),
      base64::Encode(brenvix::testing::sts::HeadersJSON(p.headers), base64::kStd), p.method};
  auto client = std::make_shared<const AliceClient>();
  return {"AWS_IAM", "AWSIAMAuthenticator", "user/alice", [=](const Config& cfg, auto prepared) {
            return Authenticate(
                awsiam::Authenticator::NewAuthenticator(cfg, {awsiam::WithIdentityClient(client)}),
                std::move(prepared), request);
          }};
}

std::string Describe(const logging::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          return std::to_string(x);
        } else if constexpr (std::is_same_v<T, logging::Value::Strings>) {
          return fmt::format("[{}]", fmt::join(x, ","));
        } else if constexpr (std::is_same_v<T, logging::Value::Group>) {
          std::string out = "{";
          for (const auto& a : x) out += a.key + "=" + Describe(a.value) + ";";
          return out + "}";
        } else {
          return "?";
        }
      },
      v.get());
}

// What a run shows: the answer, and every line logged, whole.
struct Outcome {
  std::string answer;
  std::vector<std::string> lines;
};

// The policies of the table, with {id} standing for the subject's identity.
struct PolicyCase {
  std::string policy;
  std::int32_t code;  // 0: allowed
  std::string line;   // the message the Cedar step logs, if any
  logging::Level level = logging::Level::kWarn;
};

// Prepared with the record or parsed at the call, a connection's policy
// decides alike and writes the same lines, through every authenticator, on
// that authenticator's logger.
TEST(ConnectionAuthenticator, PreparedAndParsedPolicyDecideAndLogAlike) {
  jwt::testing::ProcessLogCapture log;

  const PolicyCase policies[] = {
      {"", 0, "workload config has no Cedar policy to evaluate"},
      {R"(permit(principal == Workload::"{id}", action, resource);)", 0, ""},
      {R"(permit(principal, action, resource) when { principal.sub == "{id}" };)", 0, ""},
      {R"(permit(principal, action, resource) when { principal.sub == "someone-else" };)", 2120,
       "deny", logging::Level::kDebug},
      {"forbid(principal, action, resource);", 2120, "deny", logging::Level::kDebug},
      {"permit(principal", 2118, "failed to parse Cedar policy", logging::Level::kError},
  };
  for (const Subject& s : {JWTSubject(), APIKeySubject(), AWSIAMSubject()}) {
    for (const PolicyCase& c : policies) {
      std::string policy = c.policy;
      if (auto at = policy.find("{id}"); at != std::string::npos) policy.replace(at, 4, s.identity);
      SCOPED_TRACE(s.name + ": " + policy);
      auto cfg = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
      cfg->TeamId = "team-1";
      cfg->WorkloadConnectionId = "wc-1";
      cfg->WorkloadIdentityClaim = "sub";
      cfg->AwsIamConfig = xrm::WorkloadConnectionAWSIAMConfig{"123456789012"};
      cfg->CedarPolicy = policy;

      auto run = [&](std::shared_ptr<const cedar::PreparedPolicy> prepared) {
        log.Clear();
        auto got = s.run(cfg, std::move(prepared));
        Outcome o;
        if (got) {
          o.answer = "allowed " + got->identity;
        } else {
          auto code = ec::FindInternalCode(got.error());
          o.answer = fmt::format("{} {}", code ? code->code() : 0, got.error().Message());
        }
        for (const auto& l : log.Lines()) {
          std::string text = fmt::format("{} {}", static_cast<int>(l.level), l.message);
          for (const auto& a : l.attrs) text += " " + a.key + "=" + Describe(a.value);
          o.lines.push_back(std::move(text));
        }
        return std::pair(std::move(got), std::move(o));
      };
      auto [parsed, parsed_outcome] = run(nullptr);
      auto [prepared, prepared_outcome] = run(cedar::PreparedPolicy::Prepare(*cfg));
      EXPECT_EQ(prepared_outcome.answer, parsed_outcome.answer);
      EXPECT_EQ(prepared_outcome.lines, parsed_outcome.lines);

      // And both are the Cedar step's answer, on the authenticator's logger.
      if (c.code == 0) {
        ASSERT_TRUE(prepared) << prepared.error().Message();
        EXPECT_EQ(prepared->identity, s.identity);
      } else {
        ASSERT_FALSE(prepared);
        EXPECT_EQ(ec::FindInternalCode(prepared.error())->code(), c.code);
      }
      if (!c.line.empty()) {
        auto lines = log.WithMessage(c.line);
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].level, c.level);
        EXPECT_EQ(lines[0].Text("component"), s.component);
        EXPECT_EQ(lines[0].Text("teamID"), "team-1");
        EXPECT_EQ(lines[0].Text("wlConnID"), "wc-1");
      }
    }
  }
}

}  // namespace
}  // namespace brenvix::authenticator
