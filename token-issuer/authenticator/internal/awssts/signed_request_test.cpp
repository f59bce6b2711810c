#include "token-issuer/authenticator/internal/awssts/signed_request.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cctype>
#include <functional>

#include "tests/fixtures/sts/presign.h"
#include "token-issuer/authenticator/internal/awssts/errors.h"
#include "token-issuer/authenticator/internal/awssts/httputil.h"

namespace brenvix::authenticator::awssts {
namespace {

using testing::sts::Presign;
using testing::sts::Presigned;

const Presigned& Base() {
  static const Presigned p = Presign("--region us-east-1");
  return p;
}

Result<std::shared_ptr<const SignedRequest>> Build(const Presigned& p) {
  return NewSignedRequest(p.method, p.headers, p.body);
}

std::string& Auth(Presigned& p) { return p.headers["Authorization"][0]; }

void ReplaceIn(std::string& s, std::string_view from, std::string_view to) {
  auto i = s.find(from);
  ASSERT_NE(i, std::string::npos) << from << " not in " << s;
  s.replace(i, from.size(), to);
}

std::string SignedHeadersOf(const Presigned& p) {
  const std::string& a = p.headers.at("Authorization")[0];
  auto i = a.find("SignedHeaders=") + 14;
  return a.substr(i, a.find(',', i) - i);
}

void SetSignedHeaders(Presigned& p, std::string_view value) {
  std::string old = SignedHeadersOf(p);
  ReplaceIn(Auth(p), "SignedHeaders=" + old, "SignedHeaders=" + std::string(value));
}

// Requests presigned by botocore for the endpoint forms workloads use.
TEST(SignedRequestTest, AcceptsBotocorePresignedRequests) {
  struct Case {
    std::string args;
    std::string region;
    std::string host;
  };
  const Case cases[] = {
      {"--region us-east-1", "us-east-1", "sts.us-east-1.amazonaws.com"},
      {"--region us-east-1 --endpoint global", "us-east-1", "sts.amazonaws.com"},
      {"--region eu-west-1 --endpoint global --access-key ASIAIOSFODNN7EXAMPLE --session-token "
       "FQoGZXIvYXdzEXAMPLE",
       "us-east-1", "sts.amazonaws.com"},
      {"--region us-east-2 --endpoint fips", "us-east-2", "sts-fips.us-east-2.amazonaws.com"},
      {"--region eu-west-1 --endpoint dualstack", "eu-west-1", "sts.eu-west-1.api.aws"},
      {"--region us-gov-west-1", "us-gov-west-1", "sts.us-gov-west-1.amazonaws.com"},
      {"--region cn-north-1", "cn-north-1", "sts.cn-north-1.amazonaws.com.cn"},
      {"--region ap-southeast-2 --accept application/xml", "ap-southeast-2", ""},
  };
  std::vector<std::string> args;
  for (const Case& c : cases) args.push_back(c.args);
  std::vector<Presigned> all = testing::sts::PresignAll(args);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const Case& c = cases[i];
    Presigned& p = all[i];
    SCOPED_TRACE(c.args);
    if (!c.host.empty()) {
      EXPECT_EQ(p.headers["Host"][0], c.host);
    }
    auto r = Build(p);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ((*r)->GetAuthRegion(), c.region);
    EXPECT_EQ((*r)->Body(), p.body);
    EXPECT_EQ(FormatAmzDate((*r)->SignedAt()), p.headers["X-Amz-Date"][0]);
  }
}

struct Tamper {
  std::string name;
  std::function<void(Presigned&)> mutate;
  std::string detail;  // "" means accepted
  const Error& (*value)() = ErrMalformedSignedRequest;
};

TEST(SignedRequestTest, RefusesEachTamperedVariantWithItsRule) {
  const std::string date = Base().headers.at("X-Amz-Date")[0].substr(0, 8);
  const std::string kMalformed = "aws sts bad request: malformed signed request: ";
  const std::vector<Tamper> cases = {
      {"method GET", [](Presigned& p) { p.method = "GET"; }, R"(method must be POST, got "GET")"},
      {"method lower case", [](Presigned& p) { p.method = "post"; },
       R"(method must be POST, got "post")"},
      // Characters that do not print are escaped in the message, as in every quoted value.
      {"method with a line separator", [](Presigned& p) { p.method = "POST\xe2\x80\xa8\xc2\x85"; },
       R"(method must be POST, got "POST\u2028\u0085")"},
      {"host in two spellings",
       [](Presigned& p) { p.headers["host"] = {"sts.us-east-1.amazonaws.com"}; },
       "header Host must have a single value"},
      {"two dates", [](Presigned& p) { p.headers["X-Amz-Date"].push_back("20200101T000000Z"); },
       "header X-Amz-Date must have a single value"},
      {"two accepts",
       [](Presigned& p) {
         p.headers["accept"] = {"a/b", "c/d"};
       },
       "header Accept must have a single value"},
      {"json content type", [](Presigned& p) { p.headers["Content-Type"] = {"application/json"}; },
       "content type must be application/x-www-form-urlencoded"},
      {"malformed content type parameter",
       [](Presigned& p) {
         p.headers["Content-Type"] = {"application/x-www-form-urlencoded; charset"};
       },
       "content type must be application/x-www-form-urlencoded"},
      {"no content type", [](Presigned& p) { p.headers.erase("Content-Type"); },
       "content type must be application/x-www-form-urlencoded"},
      {"mixed-case content type with charset",
       [](Presigned& p) {
         p.headers["Content-Type"] = {"Application/X-WWW-Form-URLEncoded; Charset=UTF-8"};
       },
       ""},
      {"bad escape in body",
       [](Presigned& p) { p.body = "Action=GetCallerIdentity%zz&Version=2011-06-15"; },
       R"(body is not form encoded: invalid URL escape "%zz")"},
      {"semicolon in body",
       [](Presigned& p) { p.body = "Action=GetCallerIdentity;Version=2011-06-15"; },
       "body is not form encoded: invalid semicolon separator in query"},
      {"third pair", [](Presigned& p) { p.body += "&Foo=bar"; },
       R"(body must be "Action=GetCallerIdentity&Version=2011-06-15")"},
      {"repeated action",
       [](Presigned& p) {
         p.body = "Action=GetCallerIdentity&Action=GetCallerIdentity&Version=2011-06-15";
       },
       R"(body must be "Action=GetCallerIdentity&Version=2011-06-15")"},
      {"other action", [](Presigned& p) { p.body = "Action=AssumeRole&Version=2011-06-15"; },
       R"(body must be "Action=GetCallerIdentity&Version=2011-06-15")"},
      {"pairs swapped",
       [](Presigned& p) { p.body = "Version=2011-06-15&Action=GetCallerIdentity"; }, ""},
      {"escaped pairs",
       [](Presigned& p) {
         p.body = "Action=Get%43allerIdentity&Version=2011-06-15";
         p.headers["Content-Length"] = {"45"};
       },
       ""},
      {"trailing ampersand",
       [](Presigned& p) {
         p.body += "&";
         p.headers["Content-Length"] = {"44"};
       },
       ""},
      {"trailing ampersand, old length", [](Presigned& p) { p.body += "&"; },
       "content length 43 does not match body"},
      {"length with leading zero", [](Presigned& p) { p.headers["Content-Length"] = {"043"}; },
       "content length 043 does not match body"},
      {"no content length", [](Presigned& p) { p.headers.erase("Content-Length"); }, ""},
      {"no authorization", [](Presigned& p) { p.headers.erase("Authorization"); },
       "authorization header missing", ErrBadSignedRequestStructure},
      {"empty authorization", [](Presigned& p) { Auth(p) = ""; }, "authorization header missing",
       ErrBadSignedRequestStructure},
      {"other scheme",
       [](Presigned& p) { ReplaceIn(Auth(p), "AWS4-HMAC-SHA256", "AWS4-HMAC-SHA1"); },
       "authorization must use AWS4-HMAC-SHA256"},
      {"no blank after scheme", [](Presigned& p) { Auth(p) = "AWS4-HMAC-SHA256"; },
       "authorization must use AWS4-HMAC-SHA256"},
      {"trailing comma", [](Presigned& p) { Auth(p) += ","; },
       R"(invalid authorization parameter "")"},
      {"duplicate parameter", [](Presigned& p) { Auth(p) += ", Signature=00"; },
       R"(duplicate authorization parameter "Signature")"},
      {"credential in lower case",
       [](Presigned& p) { ReplaceIn(Auth(p), "Credential=", "credential="); },
       "invalid credential scope"},
      {"scope with four parts", [](Presigned& p) { ReplaceIn(Auth(p), "/us-east-1/", "/"); },
       "invalid credential scope"},
      {"short access key",
       [](Presigned& p) { ReplaceIn(Auth(p), "AKIAIOSFODNN7EXAMPLE", "AKIA1"); },
       "invalid access key id"},
      {"other service, bad region",
       [](Presigned& p) { ReplaceIn(Auth(p), "/us-east-1/sts/", "/moon-1/s3/"); },
       R"(signed for service "s3", want sts)"},
      {"bad region", [](Presigned& p) { ReplaceIn(Auth(p), "/us-east-1/", "/moon-base-1/"); },
       R"(invalid region "moon-base-1")"},
      {"no signature",
       [](Presigned& p) {
         std::string& a = Auth(p);
         a = a.substr(0, a.find(", Signature="));
       },
       "missing SignedHeaders or Signature"},
      {"upper-case signature",
       [](Presigned& p) {
         std::string& a = Auth(p);
         auto i = a.find("Signature=") + 10;
         for (std::size_t k = i; k < a.size(); ++k) a[k] = static_cast<char>(std::toupper(a[k]));
       },
       "Signature must be 64 lowercase hex characters"},
      {"capitals in signed headers",
       [](Presigned& p) { SetSignedHeaders(p, "Content-Type;host;x-amz-date"); },
       "SignedHeaders must be lowercase"},
      {"host alone signed", [](Presigned& p) { SetSignedHeaders(p, "host"); },
       "header X-Amz-Date must be signed"},
      {"date alone signed", [](Presigned& p) { SetSignedHeaders(p, "x-amz-date"); },
       "header Host must be signed"},
      {"token not signed", [](Presigned& p) { p.headers["X-Amz-Security-Token"] = {"tok"}; },
       "header X-Amz-Security-Token must be signed"},
      {"temporary key without token",
       [](Presigned& p) { ReplaceIn(Auth(p), "AKIAIOSFODNN7EXAMPLE", "ASIAIOSFODNN7EXAMPLE"); },
       "temporary access key requires X-Amz-Security-Token"},
      {"signed accept listing two types",
       [](Presigned& p) {
         SetSignedHeaders(p, "accept;content-type;host;x-amz-date");
         p.headers["Accept"] = {"application/json, text/xml"};
       },
       "signed Accept must be one of [application/json text/xml application/xml]"},
      {"signed accept of another type",
       [](Presigned& p) {
         SetSignedHeaders(p, "accept;content-type;host;x-amz-date");
         p.headers["Accept"] = {"text/html"};
       },
       "signed Accept must be one of [application/json text/xml application/xml]"},
      {"signed content length absent",
       [](Presigned& p) {
         SetSignedHeaders(p, "content-length;content-type;host;x-amz-date");
         p.headers.erase("Content-Length");
       },
       ""},
      {"signed header missing",
       [](Presigned& p) { SetSignedHeaders(p, "content-type;host;x-amz-date;x-custom"); },
       "signed header x-custom is missing"},
      {"signed header with bad name",
       [](Presigned& p) {
         SetSignedHeaders(p, "content-type;host;x custom;x-amz-date");
         p.headers["x custom"] = {"1"};
       },
       R"(invalid header name "x custom")"},
      {"control character in signed value",
       [](Presigned& p) {
         SetSignedHeaders(p, "content-type;host;x-amz-date;x-extra");
         p.headers["X-Extra"] = {"a\x01b"};
       },
       "invalid value for header x-extra"},
      {"DEL in authorization", [](Presigned& p) { Auth(p) += ", X=\x7f"; },
       "invalid value for header Authorization"},
      {"high bytes in signed value",
       [](Presigned& p) {
         SetSignedHeaders(p, "content-type;host;x-amz-date;x-extra");
         p.headers["X-Extra"] = {"caf\xc3\xa9 \t\x80"};
       },
       ""},
      {"date with separators",
       [](Presigned& p) { p.headers["X-Amz-Date"] = {"2026-12-15T19:45:23Z"}; },
       R"(invalid X-Amz-Date: parsing time "2026-12-15T19:45:23Z")"},
      // Found by fuzzing: the conversion to a time point overflowed.
      {"date in the year 1013",
       [](Presigned& p) { p.headers["X-Amz-Date"] = {"10130607T203820Z"}; },
       R"(invalid X-Amz-Date: parsing time "10130607T203820Z")"},
      {"date in the year 9999",
       [](Presigned& p) { p.headers["X-Amz-Date"] = {"99991231T235959Z"}; },
       R"(invalid X-Amz-Date: parsing time "99991231T235959Z")"},
      {"date on the next day",
       [date](Presigned& p) {
         std::string next = date;
         next[7] = next[7] == '9' ? '8' : static_cast<char>(next[7] + 1);
         p.headers["X-Amz-Date"] = {next + "T000000Z"};
       },
       "credential date \"" + date + "\" does not match X-Amz-Date"},
      {"host with port",
       [](Presigned& p) { p.headers["Host"] = {"sts.us-east-1.amazonaws.com:443"}; },
       R"("sts.us-east-1.amazonaws.com:443")", ErrNotSTSEndpoint},
      {"host in capitals",
       [](Presigned& p) { p.headers["Host"] = {"STS.US-EAST-1.AMAZONAWS.COM"}; },
       R"("STS.US-EAST-1.AMAZONAWS.COM")", ErrNotSTSEndpoint},
      {"foreign host",
       [](Presigned& p) { p.headers["Host"] = {"sts.us-east-1.amazonaws.com.evil.example"}; },
       R"("sts.us-east-1.amazonaws.com.evil.example")", ErrNotSTSEndpoint},
      {"host of another region",
       [](Presigned& p) { p.headers["Host"] = {"sts.us-west-2.amazonaws.com"}; },
       R"(signed for region "us-east-1", host is in "us-west-2")"},
      {"empty host", [](Presigned& p) { p.headers["Host"] = {""}; }, "missing Host header"},
  };
  for (const Tamper& c : cases) {
    SCOPED_TRACE(c.name);
    Presigned p = Base();
    c.mutate(p);
    if (::testing::Test::HasFatalFailure()) return;
    auto r = Build(p);
    if (c.detail.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const Error& value = c.value();
    EXPECT_TRUE(r.error().Is(value));
    EXPECT_TRUE(r.error().Is(ErrBadRequest()));
    std::string want = value.Message() + ": " + c.detail;
    if (c.detail.starts_with("invalid X-Amz-Date")) {
      EXPECT_THAT(r.error().Message(), ::testing::StartsWith(want));
    } else {
      EXPECT_EQ(r.error().Message(), want);
    }
  }
  (void)kMalformed;
}

// A signed header about the connection or the message's framing would
// reach STS beside the service's own framing, on a connection the next
// workload's request reuses: refused as a header the validator does not
// accept, before a request exists to send. (AWS's own signers never sign
// them; a hand-made request can.)
TEST(SignedRequestTest, RefusesSignedHopByHopAndFramingHeaders) {
  const struct {
    std::string header;
    std::string value;
  } cases[] = {
      {"Connection", "close"},
      {"Keep-Alive", "timeout=5"},
      {"TE", "trailers"},
      {"Trailer", "X-Amz-Date"},
      {"Transfer-Encoding", "chunked"},
      {"Transfer-Encoding", "gzip"},
      {"Upgrade", "h2c"},
      {"Proxy-Authorization", "Basic dXNlcjpwYXNz"},
      {"Proxy-Connection", "keep-alive"},
      // Front ends that read `_` as `-` see these as the headers above.
      {"Transfer_encoding", "chunked"},
      {"Keep_Alive", "timeout=5"},
      {"Proxy_Authorization", "Basic dXNlcjpwYXNz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header + ": " + c.value);
    Presigned p = Base();
    std::string lower = c.header;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    SetSignedHeaders(p, "content-type;host;" + lower + ";x-amz-date");
    p.headers[c.header] = {c.value};
    auto r = Build(p);
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrMalformedSignedRequest()));
    EXPECT_EQ(r.error().Message(), ErrMalformedSignedRequest().Message() + ": signed header " +
                                       lower + " is not accepted");
  }
  // The same headers sent but not signed are not forwarded, so they pass;
  // and a name that only begins like one is an ordinary header.
  Presigned unsigned_ = Base();
  unsigned_.headers["Transfer-Encoding"] = {"chunked"};
  unsigned_.headers["Connection"] = {"close"};
  EXPECT_TRUE(Build(unsigned_).has_value());
  Presigned lookalike = Base();
  SetSignedHeaders(lookalike, "content-type;host;te-x;upgraded;x_amz_meta;x-amz-date");
  lookalike.headers["Te-X"] = {"1"};
  lookalike.headers["Upgraded"] = {"1"};
  lookalike.headers["X_amz_meta"] = {"1"};
  auto ok = Build(lookalike);
  EXPECT_TRUE(ok.has_value()) << ok.error().Message();
}

// Some front ends read `_` in a header name as `-`: two headers of what
// reaches STS that are one name in that reading show such a front end two
// values of one header (two dates, two tokens), each vouched for by the
// signature under its own name. The signed ones here are signed by botocore.
TEST(SignedRequestTest, RefusesSignedHeadersThatReadAsAnotherOne) {
  const struct {
    std::string args;    // for presign.py: a --header is signed with the rest
    std::string detail;  // "" means accepted
  } cases[] = {
      {"--header X-Amz_Date=20200101T000000Z",
       "signed header x-amz_date is not accepted beside x-amz-date"},
      {"--header x_amz_date=20200101T000000Z",
       "signed header x_amz_date is not accepted beside x-amz-date"},
      {"--access-key ASIAIOSFODNN7EXAMPLE --session-token tok --header x_amz_security_token=other",
       "signed header x_amz_security_token is not accepted beside x-amz-security-token"},
      // Beside the headers the service writes or copies itself.
      {"--header Content_Type=text/plain",
       "signed header content_type is not accepted beside content-type"},
      {"--header Content_Length=0",
       "signed header content_length is not accepted beside content-length"},
      // Two of the workload's own.
      {"--header X-Custom_Id=a --header X_Custom-Id=b",
       "signed header x_custom-id is not accepted beside x-custom_id"},
      // A look-alike of no header of the request is an ordinary header.
      {"--header X-Amz_Meta=1", ""},
      {"--header X_Custom-Id=b", ""},
  };
  std::vector<std::string> args;
  for (const auto& c : cases) args.push_back(c.args);
  std::vector<Presigned> all = testing::sts::PresignAll(args);
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(cases[i].args);
    auto r = Build(all[i]);
    if (cases[i].detail.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrMalformedSignedRequest()));
    EXPECT_EQ(r.error().Message(), ErrMalformedSignedRequest().Message() + ": " + cases[i].detail);
  }

  // Names that differ only in case are one entry of the header map, held to
  // one value where the header takes one.
  Presigned hosts = Base();
  hosts.headers["host"] = hosts.headers.at("Host");
  auto r = Build(hosts);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            ErrMalformedSignedRequest().Message() + ": header Host must have a single value");
  // A name signed twice is sent once; a look-alike sent but not signed is
  // not sent at all.
  Presigned twice = Base();
  SetSignedHeaders(twice, "content-type;host;x-amz-date;x-amz-date");
  Presigned unsigned_ = Base();
  unsigned_.headers["X-Amz_Date"] = {"20200101T000000Z"};
  for (const Presigned* p : {&twice, &unsigned_}) {
    auto ok = Build(*p);
    EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  }
}

// What one request makes the service check and forward is bounded: a
// signed list of more names than any signer writes is refused before any
// of them is looked at.
TEST(SignedRequestTest, RefusesMoreSignedHeadersThanTheBound) {
  auto with_signed = [](std::size_t total) {
    Presigned p = Base();
    std::string names = "content-type;host;x-amz-date";
    for (std::size_t i = 3; i < total; ++i) {
      const std::string name = "x-custom-" + std::to_string(i);
      names += ";" + name;
      p.headers[name] = {"v"};
    }
    SetSignedHeaders(p, names);
    return p;
  };
  auto at_bound = Build(with_signed(32));
  EXPECT_TRUE(at_bound.has_value()) << at_bound.error().Message();
  for (std::size_t total : {33, 20000}) {
    SCOPED_TRACE(total);
    auto r = Build(with_signed(total));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().Is(ErrMalformedSignedRequest()));
    EXPECT_EQ(r.error().Message(), ErrMalformedSignedRequest().Message() +
                                       ": SignedHeaders names " + std::to_string(total) +
                                       " headers, at most 32");
  }
}

TEST(SignedRequestTest, ValidateHostKnowsEveryPartition) {
  struct Case {
    std::string host, region, error;  // error "" = accepted
  };
  const Case cases[] = {
      {"sts.amazonaws.com", "ap-south-1", ""},
      {"sts.amazonaws.com", "us-gov-west-1", ""},
      {"sts.us-east-1.amazonaws.com", "us-east-1", ""},
      {"sts-fips.us-east-1.amazonaws.com", "us-east-1", ""},
      {"sts.eu-central-1.api.aws", "eu-central-1", ""},
      {"sts-fips.us-gov-east-1.amazonaws.com", "us-gov-east-1", ""},
      {"sts.us-gov-west-1.api.aws", "us-gov-west-1", ""},
      {"sts.dualstack.us-east-1.amazonaws.com", "us-east-1", ""},
      {"sts.dualstack.us-gov-west-1.amazonaws.com", "us-gov-west-1", "not an sts endpoint"},
      {"sts-fips.dualstack.us-east-1.amazonaws.com", "us-east-1", "not an sts endpoint"},
      {"sts.cn-north-1.amazonaws.com.cn", "cn-north-1", ""},
      {"sts.cn-northwest-1.api.amazonwebservices.com.cn", "cn-northwest-1", ""},
      {"sts.eusc-de-east-1.amazonaws.eu", "eusc-de-east-1", ""},
      {"sts.eusc-de-east-1.api.amazonwebservices.eu", "eusc-de-east-1", ""},
      {"sts.us-iso-east-1.c2s.ic.gov", "us-iso-east-1", ""},
      {"sts.us-isob-east-1.sc2s.sgov.gov", "us-isob-east-1", ""},
      {"sts.eu-isoe-west-1.cloud.adc-e.uk", "eu-isoe-west-1", ""},
      {"sts.us-isof-south-1.csp.hci.ic.gov", "us-isof-south-1", ""},
      {"sts.us-iso-east-1.amazonaws.com", "us-iso-east-1", "not an sts endpoint"},
      {"sts.us-gov-west-1.amazonaws.com", "us-east-1", "malformed signed request"},
      {"sts.us-east-1.amazonaws.com.", "us-east-1", "not an sts endpoint"},
      {"xsts.us-east-1.amazonaws.com", "us-east-1", "not an sts endpoint"},
      {"sts.us-east-1.amazonaws.com/x", "us-east-1", "not an sts endpoint"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host + " " + c.region);
    auto s = ValidateHost(c.host, c.region);
    if (c.error.empty()) {
      EXPECT_TRUE(s.has_value()) << s.error().Message();
    } else {
      ASSERT_FALSE(s.has_value());
      EXPECT_THAT(s.error().Message(), ::testing::HasSubstr(c.error));
    }
  }
  auto s = ValidateHost("sts.us-gov-west-1.amazonaws.com", "us-east-1");
  EXPECT_EQ(
      s.error().Message(),
      R"(aws sts bad request: malformed signed request: signed for region "us-east-1", host is in "us-gov-west-1")");
}

TEST(SignedRequestTest, RebuiltRequestCarriesOnlyWhatWasSigned) {
  Presigned p = Presign(
      "--region eu-west-1 --endpoint global --access-key ASIAIOSFODNN7EXAMPLE --session-token tok");
  auto r = Build(p);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  auto out = (*r)->HTTPRequest(Context::Background());
  ASSERT_TRUE(out.has_value());
  const httpclient::Request& req = out->request;
  EXPECT_EQ(req.method, "POST");
  EXPECT_EQ(req.url, "https://sts.amazonaws.com/");
  EXPECT_EQ(req.body, p.body);
  std::vector<httpclient::Header> want = {
      {"Content-Type", p.headers["Content-Type"][0]},
      {"X-Amz-Date", p.headers["X-Amz-Date"][0]},
      {"X-Amz-Security-Token", "tok"},
      {"Authorization", p.headers["Authorization"][0]},
      {"Accept", "application/json"},
  };
  EXPECT_THAT(req.headers.lines(), ::testing::UnorderedElementsAreArray(want));

  // A name the list gives more than once travels once.
  Presigned twice = p;
  SetSignedHeaders(twice, "x-amz-date;" + SignedHeadersOf(p) + ";x-amz-date;host");
  auto rt = Build(twice);
  ASSERT_TRUE(rt.has_value()) << rt.error().Message();
  auto ot = (*rt)->HTTPRequest(Context::Background());
  ASSERT_TRUE(ot.has_value());
  want[3].value = twice.headers["Authorization"][0];
  EXPECT_THAT(ot->request.headers.lines(), ::testing::UnorderedElementsAreArray(want));

  // A signed Accept travels as signed; no default is added.
  Presigned x = Presign("--region eu-west-1 --accept text/xml");
  auto rx = Build(x);
  ASSERT_TRUE(rx.has_value()) << rx.error().Message();
  auto ox = (*rx)->HTTPRequest(Context::Background());
  EXPECT_EQ(ox->request.headers.Values("Accept"), std::vector<std::string>{"text/xml"});
}

TEST(SignedRequestTest, AccessorsHandOutCopies) {
  auto r = Build(Base());
  ASSERT_TRUE(r.has_value());
  HeaderMap h = (*r)->Headers();
  h["Host"][0] = "changed";
  EXPECT_EQ((*r)->Headers().at("Host")[0], "sts.us-east-1.amazonaws.com");
  EXPECT_TRUE((*r)->Headers().contains("Amz-Sdk-Invocation-Id"));
}

}  // namespace
}  // namespace brenvix::authenticator::awssts

namespace brenvix::authenticator::awssts {
namespace {

// The JavaScript SDK's signer writes header names in lower case and signs
// content-length and x-amz-content-sha256 as well.
TEST(SignedRequestTest, AcceptsSmithySignedRequests) {
  auto p = testing::sts::PresignSmithy("us-west-2", "", "FwoGZXIvYXdzEXAMPLE");
  if (!p) GTEST_SKIP() << "tests/node_modules not installed (scripts/setup installs them)";
  auto r = NewSignedRequest(p->method, p->headers, p->body);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  EXPECT_EQ((*r)->GetAuthRegion(), "us-west-2");
  auto out = (*r)->HTTPRequest(Context::Background());
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->request.url, "https://sts.us-west-2.amazonaws.com/");
  std::vector<httpclient::Header> want = {
      {"Content-Type", p->headers["content-type"][0]},
      {"X-Amz-Content-Sha256", p->headers["x-amz-content-sha256"][0]},
      {"X-Amz-Date", p->headers["x-amz-date"][0]},
      {"X-Amz-Security-Token", "FwoGZXIvYXdzEXAMPLE"},
      {"Authorization", p->headers["authorization"][0]},
      {"Accept", "application/json"},
  };
  EXPECT_THAT(out->request.headers.lines(), ::testing::UnorderedElementsAreArray(want));

  auto global = testing::sts::PresignSmithy("us-east-1", "sts.amazonaws.com");
  ASSERT_TRUE(global);
  EXPECT_TRUE(NewSignedRequest(global->method, global->headers, global->body).has_value());
  auto foreign =
      testing::sts::PresignSmithy("us-east-1", "sts.us-east-1.amazonaws.com.example.net");
  ASSERT_TRUE(foreign);
  auto refused = NewSignedRequest(foreign->method, foreign->headers, foreign->body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().Is(ErrNotSTSEndpoint()));
}

}  // namespace
}  // namespace brenvix::authenticator::awssts
