#include "token-issuer/authenticator/awsiam/authenticator.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "tests/fixtures/sts/fake_sts.h"
#include "tests/fixtures/sts/presign.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::awsiam {
namespace {

namespace ec = tokenissuer::errors;
using ::testing::HasSubstr;
using tokenissuer::api::models::AWSSignedRequest;
using tokenissuer::api::models::IssueRequest;

constexpr const char* kAccount = "123456789012";

std::shared_ptr<xrm::WorkloadConnectionBecomeIssuerResponse> Config(std::string policy = "") {
  auto c = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  c->WorkloadConnectionType = "AWS_IAM";
  c->TeamId = "team-1";
  c->WorkloadConnectionId = "wc-1";
  c->WorkloadIdentityClaim = "sub";
  c->CedarPolicy = std::move(policy);
  c->AwsIamConfig = xrm::WorkloadConnectionAWSIAMConfig{kAccount};
  return c;
}

AWSSignedRequest Wire(const testing::sts::Presigned& p) {
  return {base64::Encode(p.body, base64::kStd),
          base64::Encode(testing::sts::HeadersJSON(p.headers), base64::kStd), p.method};
}

IssueRequest Request(const testing::sts::Presigned& p, std::string type = "aws_iam") {
  IssueRequest r;
  r.credential_type = std::move(type);
  r.aws_signed_request = Wire(p);
  return r;
}

const testing::sts::Presigned& Base() {
  static const testing::sts::Presigned p = testing::sts::Presign(
      "--region us-west-2 --access-key ASIAIOSFODNN7EXAMPLE --session-token FwoGZXIvYXdzEXAMPLE");
  return p;
}

std::int32_t CodeOf(const Error& e) {
  auto c = ec::FindInternalCode(e);
  return c ? c->code() : 0;
}

class AWSIAMTest : public ::testing::Test {
 protected:
  std::unique_ptr<Authenticator> New(ConnectionConfig cfg) {
    auto client =
        awssts::Client::NewClient({awssts::WithSignTimeWindow(kSignWindow, kSignWindow),
                                   awssts::WithHTTPDoer(sts_.Doer()), awssts::WithClock(&clock_)});
    auto a = Authenticator::NewAuthenticator(std::move(cfg),
                                             {WithIdentityClient(NewSTSIdentityClient(client))});
    EXPECT_TRUE(a.has_value()) << a.error().Message();
    return a ? std::move(*a) : nullptr;
  }

  Result<tokenissuer::models::WorkloadAuthDetails> Run(Authenticator& a, const IssueRequest& r) {
    auto doc = a.ExtractWorkloadIdentityDocument(Context::Background(), r);
    if (!doc) return Fail(doc.error());
    clock_.Set(std::any_cast<std::shared_ptr<const awssts::SignedRequest>>(*doc)->SignedAt() +
               clock_offset_);
    return a.AuthenticateAndExtractFields(Context::Background(), *doc);
  }

  testing::sts::FakeSTS sts_;
  FakeClock clock_;
  Duration clock_offset_{0};
};

std::string Field(const tokenissuer::models::WorkloadAuthDetails& d, const std::string& k) {
  auto it = d.fields.find(k);
  return it == d.fields.end() ? "<absent>" : it->second.AsString();
}

TEST_F(AWSIAMTest, BotocoreRequestBecomesIdentityThroughSTS) {
  sts_.Answer(testing::sts::XMLIdentity(kAccount,
                                        "arn:aws:sts::123456789012:assumed-role/deployer/build-42",
                                        "AROA3XFRBF535PLBIFPI4:build-42"));
  auto a =
      New(Config(R"(permit(principal == Workload::"assumed-role/deployer", action, resource);)"));
  auto d = Run(*a, Request(Base(), "AWS_IAM"));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->identity, "assumed-role/deployer");
  EXPECT_EQ(d->fields.size(), 7u);
  EXPECT_EQ(Field(*d, "aws.acc"), kAccount);
  EXPECT_EQ(Field(*d, "aws.rctype"), "assumed-role");
  EXPECT_EQ(Field(*d, "aws.rcname"), "deployer");
  EXPECT_EQ(Field(*d, "aws.region"), "us-west-2");
  EXPECT_EQ(Field(*d, "aws.rcid"), "AROA3XFRBF535PLBIFPI4");
  EXPECT_EQ(Field(*d, "aws.sinfo"), "build-42");
  EXPECT_EQ(Field(*d, "sub"), "assumed-role/deployer");

  // STS saw the workload's signed request and nothing else of it.
  auto got = sts_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& h = Base().headers;
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", "sts.us-west-2.amazonaws.com"},
      {"Content-Type", h.at("Content-Type")[0]},
      {"X-Amz-Date", h.at("X-Amz-Date")[0]},
      {"X-Amz-Security-Token", "FwoGZXIvYXdzEXAMPLE"},
      {"Authorization", h.at("Authorization")[0]},
      {"Accept", "application/json"},
      {"Content-Length", "43"},
  };
  EXPECT_THAT(got[0].headers, ::testing::UnorderedElementsAreArray(want));
  EXPECT_EQ(got[0].body, "Action=GetCallerIdentity&Version=2011-06-15");
}

TEST_F(AWSIAMTest, FieldsByPrincipalKind) {
  struct Case {
    std::string arn, user_id, claim, identity;
    std::map<std::string, std::string> fields;
  };
  const Case cases[] = {
      {"arn:aws:iam::123456789012:user/ops/alice",
       "AIDAEXAMPLE",
       "sub",
       "user/alice",
       {{"aws.acc", kAccount},
        {"aws.rctype", "user"},
        {"aws.rcname", "alice"},
        {"aws.region", "us-west-2"},
        {"aws.rcid", "AIDAEXAMPLE"},
        {"sub", "user/alice"}}},
      {"arn:aws:sts::123456789012:federated-user/carol",
       "123456789012:carol",
       "sub",
       "federated-user/carol",
       {{"aws.acc", kAccount},
        {"aws.rctype", "federated-user"},
        {"aws.rcname", "carol"},
        {"aws.region", "us-west-2"},
        {"sub", "federated-user/carol"}}},
      {"arn:aws:iam::123456789012:user/bob",
       "AIDB",
       "aws.acc",
       "user/bob",
       {{"aws.acc", "user/bob"},
        {"aws.rctype", "user"},
        {"aws.rcname", "bob"},
        {"aws.region", "us-west-2"},
        {"aws.rcid", "AIDB"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arn);
    sts_.Answer(testing::sts::JSONIdentity(kAccount, c.arn, c.user_id));
    auto cfg = Config();
    cfg->WorkloadIdentityClaim = c.claim;
    auto a = New(cfg);
    auto d = Run(*a, Request(Base()));
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->identity, c.identity);
    std::map<std::string, std::string> got;
    for (const auto& [k, v] : d->fields) got[k] = v.AsString();
    EXPECT_EQ(got, c.fields);
  }
}

TEST_F(AWSIAMTest, EachAWSCauseHasItsCode) {
  struct Case {
    std::string name;
    testing::sts::FakeResponse answer;
    Duration offset;
    std::int32_t code;
    std::string message_start;
    bool reaches_sts = true;
  };
  using std::chrono::minutes;
  const std::vector<Case> cases = {
      {"rejected",
       testing::sts::XMLError(403, "SignatureDoesNotMatch"),
       {},
       2129,
       "calling sts GetCallerIdentity: aws sts rejected signed request: aws sts bad request: sts "
       "rejected the "
       "request: status 403 SignatureDoesNotMatch"},
      {"throttled",
       testing::sts::JSONError(400, "Throttling"),
       {},
       2133,
       "calling sts GetCallerIdentity: aws sts is throttling requests, try again later: aws sts "
       "internal "
       "retryable error: sts unavailable, try again later: status 400 Throttling"},
      {"unavailable",
       testing::sts::XMLError(503, "ServiceUnavailable"),
       {},
       2130,
       "calling sts GetCallerIdentity: aws sts unavailable: aws sts internal error: sts "
       "unavailable: status 503 "
       "ServiceUnavailable"},
      {"expired", testing::sts::JSONIdentity(kAccount, "arn:aws:iam::123456789012:user/x", "U"),
       minutes(3), 2127,
       "calling sts GetCallerIdentity: aws signed request expired: aws sts bad request: signed "
       "outside the allowed "
       "time window: signed at ",
       false},
      {"signed in the future",
       testing::sts::JSONIdentity(kAccount, "arn:aws:iam::123456789012:user/x", "U"), -minutes(3),
       2127, "calling sts GetCallerIdentity: aws signed request expired", false},
      {"other account",
       testing::sts::JSONIdentity("012345678901", "arn:aws:iam::012345678901:user/x", "U"),
       {},
       2131,
       R"(aws account mismatch: principal account "012345678901", connection account "123456789012")"},
      {"account with leading zero",
       testing::sts::JSONIdentity("0123456789012", "arn:aws:iam::0123456789012:user/x", "U"),
       {},
       2131,
       "aws account mismatch"},
      {"root",
       testing::sts::JSONIdentity(kAccount, "arn:aws:iam::123456789012:root", "123456789012"),
       {},
       2132,
       R"(parsing sts caller identity: unsupported aws arn resource type: aws sts bad request: unsupported caller identity: "root")"},
      {"bad identity",
       testing::sts::JSONIdentity(kAccount, "not-an-arn", "U"),
       {},
       2130,
       "parsing sts caller identity: aws sts unavailable: aws sts internal error: sts returned an "
       "invalid caller "
       "identity response: invalid arn"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sts_.Answer(c.answer);
    clock_offset_ = c.offset;
    std::size_t before = sts_.Requests().size();
    auto a = New(Config());
    auto d = Run(*a, Request(Base()));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(CodeOf(d.error()), c.code);
    EXPECT_THAT(d.error().Message(), ::testing::StartsWith(c.message_start));
    EXPECT_EQ(sts_.Requests().size(), before + (c.reaches_sts ? 1 : 0));
  }
}

TEST_F(AWSIAMTest, CedarPolicyDecidesLast) {
  sts_.Answer(
      testing::sts::XMLIdentity(kAccount, "arn:aws:iam::123456789012:user/mallory", "AIDM"));
  auto a = New(Config(
      R"(permit(principal, action, resource) when { principal["aws.rcname"] == "alice" };)"));
  auto d = Run(*a, Request(Base()));
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(CodeOf(d.error()), 2120);
  EXPECT_THAT(d.error().Message(),
              ::testing::StartsWith(R"(evaluating cedar policy for "user/mallory": )"));

  auto broken = New(Config("permit(principal"));
  auto e = Run(*broken, Request(Base()));
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(CodeOf(e.error()), 2118);
}

// `headers` with `names` (";"-separated) signed first and `extra` added.
std::map<std::string, std::vector<std::string>> WithSigned(
    std::map<std::string, std::vector<std::string>> headers, const std::string& names,
    const std::map<std::string, std::string>& extra) {
  std::string& auth = headers.at("Authorization").at(0);
  const std::size_t at = auth.find("SignedHeaders=") + std::string_view("SignedHeaders=").size();
  auth.insert(at, names + ";");
  for (const auto& [name, value] : extra) headers[name] = {value};
  return headers;
}

TEST_F(AWSIAMTest, ExtractRefusesBadMembers) {
  auto a = New(Config());
  auto b64 = [](std::string_view s) { return base64::Encode(s, base64::kStd); };
  struct Case {
    std::string name;
    std::function<void(IssueRequest&)> mutate;
    std::int32_t code;
    std::string message_start;
  };
  const std::vector<Case> cases = {
      {"jwt credential", [](IssueRequest& r) { r.credential_type = "jwt"; }, 2106,
       R"(credential type mismatch: got "jwt", want "aws_iam")"},
      {"no signed request", [](IssueRequest& r) { r.aws_signed_request.reset(); }, 2126,
       "malformed aws signed request: missing aws_signed_request"},
      {"headers not base64", [](IssueRequest& r) { r.aws_signed_request->headers = "e30*"; }, 2126,
       "malformed aws signed request: headers are not base64: illegal base64 data at input byte 3"},
      {"headers url-safe unpadded",
       [&](IssueRequest& r) {
         r.aws_signed_request->headers = base64::Encode("{}?", base64::kRawUrl);
       },
       2126, "malformed aws signed request: headers are not base64: "},
      {"headers a json array",
       [&](IssueRequest& r) { r.aws_signed_request->headers = b64(R"([["Host","x"]])"); }, 2126,
       "malformed aws signed request: headers are not a json map of string lists: "},
      {"header values not lists",
       [&](IssueRequest& r) { r.aws_signed_request->headers = b64(R"({"Host":"x"})"); }, 2126,
       "malformed aws signed request: headers are not a json map of string lists: "},
      {"header list of numbers",
       [&](IssueRequest& r) { r.aws_signed_request->headers = b64(R"({"Host":[1]})"); }, 2126,
       "malformed aws signed request: headers are not a json map of string lists: "},
      {"headers null", [&](IssueRequest& r) { r.aws_signed_request->headers = b64("null"); }, 2126,
       "validating aws signed request: malformed aws signed request: aws sts bad request: "
       "malformed signed request: "
       "content type must be application/x-www-form-urlencoded"},
      {"body not base64", [](IssueRequest& r) { r.aws_signed_request->body = "QWN0aW9u="; }, 2126,
       "malformed aws signed request: body is not base64: "},
      {"foreign host",
       [&](IssueRequest& r) {
         auto h = Base().headers;
         h["Host"] = {"sts.example.com"};
         r.aws_signed_request->headers = b64(testing::sts::HeadersJSON(h));
       },
       2128,
       R"(validating aws signed request: invalid aws sts host: aws sts bad request: not an sts endpoint: "sts.example.com")"},
      {"method", [](IssueRequest& r) { r.aws_signed_request->method = "GET"; }, 2126,
       "validating aws signed request: malformed aws signed request: aws sts bad request: "
       "malformed signed request: "
       "method must be POST"},
      {"signed framing header spelled with _",
       [&](IssueRequest& r) {
         r.aws_signed_request->headers = b64(testing::sts::HeadersJSON(
             WithSigned(Base().headers, "transfer_encoding", {{"Transfer_encoding", "chunked"}})));
       },
       2126,
       "validating aws signed request: malformed aws signed request: aws sts bad request: "
       "malformed signed request: signed header transfer_encoding is not accepted"},
      {"more signed headers than a signer signs",
       [&](IssueRequest& r) {
         std::string names;
         std::map<std::string, std::string> extra;
         for (int i = 0; i < 40; ++i) {
           names += (i ? ";x-h" : "x-h") + std::to_string(i);
           extra["X-H" + std::to_string(i)] = "v";
         }
         r.aws_signed_request->headers =
             b64(testing::sts::HeadersJSON(WithSigned(Base().headers, names, extra)));
       },
       2126,
       "validating aws signed request: malformed aws signed request: aws sts bad request: "
       "malformed signed request: SignedHeaders names 44 headers, at most 32"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    IssueRequest r = Request(Base());
    c.mutate(r);
    auto doc = a->ExtractWorkloadIdentityDocument(Context::Background(), r);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(CodeOf(doc.error()), c.code);
    EXPECT_THAT(doc.error().Message(), ::testing::StartsWith(c.message_start));
  }
  EXPECT_TRUE(sts_.Requests().empty());
}

TEST_F(AWSIAMTest, ConstructionAndAccessors) {
  struct Case {
    std::function<void(xrm::WorkloadConnectionBecomeIssuerResponse&)> mutate;
    std::string error;
  };
  const Case cases[] = {
      {[](auto& c) { c.AwsIamConfig.reset(); }, "invalid configuration: missing aws account id"},
      {[](auto& c) { c.AwsIamConfig->AccountId.clear(); },
       "invalid configuration: missing aws account id"},
      {[](auto& c) { c.WorkloadIdentityClaim.clear(); },
       "invalid configuration: missing workload identity claim"},
  };
  for (const Case& c : cases) {
    auto cfg = Config();
    c.mutate(*cfg);
    auto a = Authenticator::NewAuthenticator(cfg);
    ASSERT_FALSE(a.has_value());
    EXPECT_EQ(a.error().Message(), c.error);
    EXPECT_FALSE(ec::FindInternalCode(a.error()).has_value());
  }
  EXPECT_EQ(Authenticator::NewAuthenticator(nullptr).error().Message(),
            "invalid configuration: missing workload connection config");
  EXPECT_EQ(
      Authenticator::NewAuthenticator(Config(), {WithIdentityClient(nullptr)}).error().Message(),
      "invalid configuration: missing aws identity client");

  auto cfg = Config();
  auto a = New(cfg);
  EXPECT_EQ(a->GetConfig(), cfg);
  EXPECT_EQ(a->JWKProof(), "");
  cfg->Signature = "proof";
  EXPECT_EQ(a->JWKProof(), "proof");

  auto wrong =
      a->AuthenticateAndExtractFields(Context::Background(), IdentityDocument(std::string("jwt")));
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(CodeOf(wrong.error()), 2000);
  EXPECT_THAT(wrong.error().Message(), HasSubstr("identity document has unexpected type"));
}

TEST(ToErrCodeTest, FirstMatchingValueDecides) {
  struct Case {
    const Error& (*value)();
    std::int32_t code;
  };
  const Case cases[] = {
      {awssts::ErrSignedOutsideWindow, 2127},
      {awssts::ErrNotSTSEndpoint, 2128},
      {awssts::ErrMalformedSignedRequest, 2126},
      {awssts::ErrBadSignedRequestStructure, 2126},
      {awssts::ErrSTSRejected, 2129},
      {awssts::ErrUnsupportedCallerIdentity, 2132},
      {awssts::ErrSTSThrottled, 2133},
      {awssts::ErrSTSUnavailable, 2130},
      {awssts::ErrInvalidCallerIdentityResponse, 2130},
  };
  for (const Case& c : cases) {
    Error e = awssts::Failure(c.value(), "detail");
    Error coded = ToErrCode(e);
    EXPECT_EQ(CodeOf(coded), c.code) << e.Message();
    EXPECT_TRUE(coded.Is(c.value()));
    EXPECT_EQ(coded.Message(),
              std::string(ec::ErrCodeInternal(c.code).Error()) + ": " + e.Message());
  }
  Error plain("nothing of sts");
  EXPECT_TRUE(ToErrCode(plain).SameAs(plain));
}

}  // namespace
}  // namespace brenvix::authenticator::awsiam
