/*
 * Drives the client against a fake STS with a presigned request and a clock that the tests set.
 * The fixture starts the clock at the signing time, so a request is inside the window unless a
 * test moves the clock. A test sets an answer, makes a call, then checks the decoded identity or
 * the exact error, and often how many requests reached the fake. The last tests leave the fixture
 * aside and check content types and the default transport.
 */
#include "token-issuer/authenticator/internal/awssts/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/core/time_text.h"
#include "tests/fixtures/sts/fake_sts.h"
#include "tests/fixtures/sts/presign.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"

namespace brenvix::authenticator::awssts {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using testing::sts::FakeResponse;
using testing::sts::FakeSTS;

// Presigned on first use and then shared by the tests, which is possible because it is const.
const testing::sts::Presigned& Base() {
  static const testing::sts::Presigned p = testing::sts::Presign("--region us-west-2");
  return p;
}

// ADD_FAILURE is used because the ASSERT macros need a function that returns void. On failure the
// result is null.
std::shared_ptr<const SignedRequest> Signed(const testing::sts::Presigned& p = Base()) {
  auto r = NewSignedRequest(p.method, p.headers, p.body);
  if (!r) ADD_FAILURE() << r.error().Message();
  return r ? *r : nullptr;
}

class ClientTest : public ::testing::Test {
 protected:
  ClientTest() : req_(Signed()), clock_(req_->SignedAt()) {}

  // The window is narrower than the default of 15 minutes, so the window test shows that the
  // option takes effect.
  std::shared_ptr<Client> NewSTSClient() {
    return Client::NewClient({WithSignTimeWindow(std::chrono::minutes(2), std::chrono::minutes(2)),
                              WithHTTPDoer(sts_.Doer()), WithClock(&clock_)});
  }
  // Each call builds a new client, but the fake and the clock are the fixture's, so answers and
  // request counts carry over from call to call.
  Result<CallerIdentity> Call() {
    return NewSTSClient()->GetCallerIdentity(Context::Background(), req_);
  }

  FakeSTS sts_;
  // Must stay declared before clock_: members are initialized in the order of declaration, and
  // clock_ takes its start time from this request.
  std::shared_ptr<const SignedRequest> req_;
  FakeClock clock_;
};

TEST_F(ClientTest, ForwardsExactlyTheSignedRequestAndDecodesTheIdentity) {
  sts_.Answer(testing::sts::XMLIdentity("123456789012", "arn:aws:iam::123456789012:user/ops/alice",
                                        "AIDAEXAMPLE"));
  auto id = Call();
  ASSERT_TRUE(id.has_value()) << id.error().Message();
  EXPECT_EQ(id->Account, "123456789012");
  EXPECT_EQ(id->Arn, "arn:aws:iam::123456789012:user/ops/alice");
  EXPECT_EQ(id->UserID, "AIDAEXAMPLE");

  // Sent() gives the full URL the client asked for, which shows that the region of the presigned
  // request selects the host. The list from Requests() is used for the method, target, headers and
  // body.
  ASSERT_EQ(sts_.Sent().size(), 1u);
  EXPECT_EQ(sts_.Sent()[0].url, "https://sts.us-west-2.amazonaws.com/");
  auto got = sts_.Requests();
  ASSERT_EQ(got.size(), 1u);
  const auto& r = got[0];
  const auto& h = Base().headers;
  EXPECT_EQ(r.method, "POST");
  EXPECT_EQ(r.target, "/");
  EXPECT_EQ(r.body, Base().body);
  // The first four values are copied from the presigned request. The matcher ignores order but
  // fails on a missing, altered or additional header, so any header newly added to the outgoing
  // request must be listed here.
  std::vector<std::pair<std::string, std::string>> want = {
      {"Host", h.at("Host")[0]},
      {"Content-Type", h.at("Content-Type")[0]},
      {"X-Amz-Date", h.at("X-Amz-Date")[0]},
      {"Authorization", h.at("Authorization")[0]},
      {"Accept", "application/json"},
      {"Content-Length", std::to_string(Base().body.size())},
  };
  EXPECT_THAT(r.headers, ::testing::UnorderedElementsAreArray(want));
}

// The same identity, encoded in different ways, must decode to the same three fields.
TEST_F(ClientTest, DecodesByContentType) {
  const std::string arn = "arn:aws:sts::123456789012:assumed-role/deployer/build-7";
  struct Case {
    std::string name;
    FakeResponse answer;
  };
  std::vector<Case> cases = {
      {"xml", testing::sts::XMLIdentity("123456789012", arn, "AROAX:build-7")},
      {"json", testing::sts::JSONIdentity("123456789012", arn, "AROAX:build-7")},
  };
  FakeResponse xml_charset = cases[0].answer;
  // Relies on Content-Type being the first header of the built answer, as do the two changes that
  // follow.
  xml_charset.headers[0].second = "text/xml; charset=utf-8";
  cases.push_back({"xml with charset", xml_charset});
  FakeResponse app_xml = cases[0].answer;
  app_xml.headers[0].second = "Application/XML";
  cases.push_back({"application/xml", app_xml});
  FakeResponse untyped = cases[1].answer;
  // With the header gone the client passes an empty content type, which selects JSON.
  untyped.headers.erase(untyped.headers.begin());
  cases.push_back({"json without content type", untyped});
  FakeResponse lower = testing::sts::JSONIdentity("123456789012", arn, "AROAX:build-7");
  // Besides the lower-case names, the numeric "Extra" member checks that unknown members are
  // ignored.
  lower.body =
      R"({"getcalleridentityresponse":{"getcalleridentityresult":{"account":"123456789012","arn":")" +
      arn + R"(","userid":"AROAX:build-7","Extra":1}}})";
  cases.push_back({"json member names in any case", lower});
  FakeResponse prefixed = cases[0].answer;
  // The root element is called R here, so decoding must depend neither on the root's name nor on
  // the namespace prefix.
  prefixed.body =
      "<s:R xmlns:s=\"urn:x\"><s:GetCallerIdentityResult><s:Account>123456789012</s:Account>"
      "<s:Arn>" +
      arn + "</s:Arn><s:UserId>AROAX:build-7</s:UserId></s:GetCallerIdentityResult></s:R>";
  cases.push_back({"xml with namespace prefixes", prefixed});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sts_.Answer(c.answer);
    auto id = Call();
    ASSERT_TRUE(id.has_value()) << id.error().Message();
    EXPECT_EQ(id->Account, "123456789012");
    EXPECT_EQ(id->Arn, arn);
    EXPECT_EQ(id->UserID, "AROAX:build-7");
  }
}

TEST_F(ClientTest, ClassifiesStatusesAndCodes) {
  struct Case {
    FakeResponse answer;
    // The accessor of the expected error value, called when the row is checked.
    const Error& (*value)();
    std::string detail;
  };
  // The body yields no code, so the throttled result has to come from status 429 alone.
  FakeResponse garbled = testing::sts::XMLError(429, "x");
  garbled.body = "<<<not xml";
  // The doer must hand this back as an answer, and the client then reports it as rejected.
  FakeResponse redirect;
  redirect.status = 301;
  redirect.headers = {{"Location", "https://evil.example/"}};
  FakeResponse bare408;
  bare408.status = 408;
  // Several rows fix the order of the checks: 503 with "Throttling" and 429 with "RequestTimeout"
  // are unavailable, because that test comes before the throttling one. The lower-case
  // "throttling" is rejected, which shows that codes are compared with regard to case.
  const std::vector<Case> cases = {
      {testing::sts::XMLError(400, "Throttling"), ErrSTSThrottled, "status 400 Throttling"},
      {testing::sts::JSONError(400, "ThrottlingException"), ErrSTSThrottled,
       "status 400 ThrottlingException"},
      {testing::sts::XMLError(503, "Throttling"), ErrSTSUnavailable, "status 503 Throttling"},
      {testing::sts::XMLError(400, "RequestTimeout"), ErrSTSUnavailable,
       "status 400 RequestTimeout"},
      {testing::sts::JSONError(400, "RequestTimeoutException"), ErrSTSUnavailable,
       "status 400 RequestTimeoutException"},
      {testing::sts::XMLError(429, "RequestTimeout"), ErrSTSUnavailable,
       "status 429 RequestTimeout"},
      {bare408, ErrSTSUnavailable, "status 408 "},
      {testing::sts::XMLError(500, "InternalFailure"), ErrSTSUnavailable,
       "status 500 InternalFailure"},
      {testing::sts::XMLError(403, "SignatureDoesNotMatch"), ErrSTSRejected,
       "status 403 SignatureDoesNotMatch"},
      {testing::sts::JSONError(403, "ExpiredToken"), ErrSTSRejected, "status 403 ExpiredToken"},
      {testing::sts::XMLError(403, "throttling"), ErrSTSRejected, "status 403 throttling"},
      {garbled, ErrSTSThrottled, "status 429 "},
      {redirect, ErrSTSRejected, "status 301 "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.detail);
    // The fake's record grows across rows, so only the difference in its length tells what this
    // call sent.
    std::size_t before = sts_.Requests().size();
    sts_.Answer(c.answer);
    auto id = Call();
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().Is(c.value()));
    EXPECT_EQ(id.error().Message(), c.value().Message() + ": " + c.detail);
    EXPECT_EQ(sts_.Requests().size(), before + 1) << "one request, no redirect followed, no retry";
  }
}

TEST_F(ClientTest, EveryThrottlingCodeThrottles) {
  for (const char* code :
       {"Throttling", "ThrottlingException", "ThrottledException", "RequestThrottledException",
        "TooManyRequestsException", "ProvisionedThroughputExceededException",
        "TransactionInProgressException", "RequestLimitExceeded", "BandwidthLimitExceeded",
        "LimitExceededException", "RequestThrottled", "SlowDown", "PriorRequestNotComplete",
        "EC2ThrottledException"}) {
    SCOPED_TRACE(code);
    EXPECT_TRUE(ErrorResponse(code).IsThrottled());
    // A code must not be in both groups: the client tests IsRetryable first and would report such
    // a code as unavailable instead of throttled.
    EXPECT_FALSE(ErrorResponse(code).IsRetryable());
  }
  EXPECT_FALSE(ErrorResponse("ExpiredToken").IsThrottled());
  EXPECT_TRUE(ErrorResponse("RequestTimeoutException").IsRetryable());
}

TEST_F(ClientTest, UndecodableSuccessIsUnavailable) {
  struct Case {
    std::string name, type, body, detail;
  };
  // In the last row 70000 spaces push the closing tags beyond the 65536 bytes that are kept, so
  // the XML ends early. The row with the wrong member type has the number 12 where a string is
  // needed. Details are compared only as a prefix, which leaves the decoder's own wording open.
  const Case cases[] = {
      {"empty json", "application/json", "", "decoding response: "},
      {"json sent as xml", "text/xml", R"({"GetCallerIdentityResponse":{}})",
       "decoding response: "},
      {"wrong member type", "application/json",
       R"({"GetCallerIdentityResponse":{"GetCallerIdentityResult":{"Account":12}}})",
       "decoding response: "},
      {"cut at the size limit", "text/xml",
       "<R><GetCallerIdentityResult><Account>1</Account>" + std::string(70000, ' ') +
           "</GetCallerIdentityResult></R>",
       "decoding response: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeResponse a;
    a.status = 200;
    a.headers = {{"Content-Type", c.type}};
    a.body = c.body;
    sts_.Answer(a);
    auto id = Call();
    ASSERT_FALSE(id.has_value());
    EXPECT_TRUE(id.error().Is(ErrSTSUnavailable()));
    EXPECT_THAT(id.error().Message(),
                StartsWith("aws sts internal error: sts unavailable: " + c.detail));
  }
  // Decodes, but names nobody.
  FakeResponse empty;
  empty.status = 200;
  empty.headers = {{"Content-Type", "application/json"}};
  empty.body = R"({"GetCallerIdentityResponse":{"GetCallerIdentityResult":{}}})";
  sts_.Answer(empty);
  auto id = Call();
  ASSERT_TRUE(id.has_value());
  // The call itself succeeds, so the error comes from Parse and reads as an invalid identity, not
  // as STS being unavailable.
  EXPECT_EQ(id->Parse().error().Message(),
            "aws sts internal error: sts returned an invalid caller identity response: no account");
}

TEST_F(ClientTest, SignTimeWindowIsCheckedBeforeSending) {
  // Set once and used by every call below that gets through.
  sts_.Answer(testing::sts::JSONIdentity("1", "arn:aws:iam::1:user/u", "U"));
  const TimePoint at = req_->SignedAt();
  struct Case {
    Duration now_minus_signed;
    bool sent;
  };
  using std::chrono::minutes;
  using std::chrono::seconds;
  // The first two rows sit exactly on the limits and must pass; the last two are one second beyond
  // and must fail.
  const Case cases[] = {
      {minutes(2), true},
      {-minutes(2), true},
      {seconds(0), true},
      {minutes(2) + seconds(1), false},
      {-(minutes(2) + seconds(1)), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.now_minus_signed.count());
    // The clock moves and not the signing time, because the date is covered by the request's
    // signature.
    clock_.Set(at + c.now_minus_signed);
    std::size_t before = sts_.Requests().size();
    auto id = Call();
    EXPECT_EQ(id.has_value(), c.sent);
    // A refused request must leave the count unchanged, which proves that the check comes before
    // sending.
    EXPECT_EQ(sts_.Requests().size(), before + (c.sent ? 1 : 0));
    if (!c.sent) {
      EXPECT_TRUE(id.error().Is(ErrSignedOutsideWindow()));
      EXPECT_EQ(id.error().Message(),
                "aws sts bad request: signed outside the allowed time window: signed at " +
                    text::FormatRFC3339(at, false));
    }
  }
  // The defaults allow 15 minutes of age.
  clock_.Set(at + minutes(15));
  // Built without WithSignTimeWindow, so the default limits apply: 15 minutes passes and one
  // second more does not.
  auto c = Client::NewClient({WithHTTPDoer(sts_.Doer()), WithClock(&clock_)});
  EXPECT_TRUE(c->GetCallerIdentity(Context::Background(), req_).has_value());
  clock_.Set(at + minutes(15) + seconds(1));
  EXPECT_FALSE(c->GetCallerIdentity(Context::Background(), req_).has_value());
}

// Fails before any answer exists, with a plain error that is none of the package's values, so the
// test can see the client attach ErrSTSUnavailable and keep the text.
class FailingDoer final : public HTTPDoer {
 public:
  Result<httpclient::Response> Do(const Context&, const httpclient::Request&) const override {
    return Fail(Error("connect: connection refused"));
  }
};

TEST_F(ClientTest, TransportFailuresAndMissingRequest) {
  auto c = Client::NewClient({WithHTTPDoer(std::make_shared<FailingDoer>()), WithClock(&clock_)});
  auto id = c->GetCallerIdentity(Context::Background(), req_);
  ASSERT_FALSE(id.has_value());
  EXPECT_EQ(id.error().Message(),
            "aws sts internal error: sts unavailable: connect: connection refused");

  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  // Cancelled before the call starts, so the result does not depend on timing.
  cancel();
  auto cancelled = NewSTSClient()->GetCallerIdentity(ctx, req_);
  ASSERT_FALSE(cancelled.has_value());
  EXPECT_TRUE(cancelled.error().Is(ErrSTSUnavailable()));

  // The null request is refused as a bad request, unlike the two transport failures above, which
  // are internal errors.
  auto missing = NewSTSClient()->GetCallerIdentity(Context::Background(), nullptr);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message(),
            "aws sts bad request: malformed signed request: missing signed request");
}

// The media type must match as a whole, in any case and with parameters ignored. A list of types
// or "application/soap+xml" is therefore not XML, and neither is an empty value, so the client
// decodes those as JSON.
TEST(ContentTypeTest, IsXML) {
  EXPECT_TRUE(IsXMLContentType("text/xml"));
  EXPECT_TRUE(IsXMLContentType("TEXT/XML; charset=utf-8"));
  EXPECT_TRUE(IsXMLContentType("application/xml; charset"));  // malformed parameters do not matter
  EXPECT_FALSE(IsXMLContentType("application/json"));
  EXPECT_FALSE(IsXMLContentType(""));
  EXPECT_FALSE(IsXMLContentType("text/xml, application/xml"));
  EXPECT_FALSE(IsXMLContentType("application/soap+xml"));
}

}  // namespace
}  // namespace brenvix::authenticator::awssts

namespace brenvix::authenticator::awssts {
namespace {

// The production transport trusts only the system's roots: a server with a
// certificate of its own making is refused before anything is sent.
TEST(DefaultTransportTest, RefusesUntrustedCertificate) {
  // The handler would answer if it were reached, so a count of zero shows that the connection was
  // refused before any HTTP request arrived.
  httpclient::testing::FakeServer server(
      [](const httpclient::testing::RecordedRequest&) { return FakeResponse{}; },
      httpclient::testing::MakeSelfSignedIdentity());
  httpclient::Request req;
  req.method = "POST";
  req.url = server.BaseUrl() + "/";
  req.body = "Action=GetCallerIdentity&Version=2011-06-15";
  // Calls the doer directly, because a Client would send to the STS host the request was signed
  // for and not to this local server.
  auto resp = DefaultHTTPDoer()->Do(Context::Background(), req);
  EXPECT_FALSE(resp.has_value());
  EXPECT_EQ(server.RequestCount(), 0u);
}

}  // namespace
}  // namespace brenvix::authenticator::awssts
