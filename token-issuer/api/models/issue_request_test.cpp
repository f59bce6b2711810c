/*
 * Checks the issue-token records from three sides: which credential types Validate accepts, what
 * ToJSON writes, and what the parsers accept or refuse. Each test builds its records from literals
 * and shares no state with the others. Refusals are compared by their full message text in most
 * places, so rewording an error breaks these tests. The JSON expectations are exact strings too,
 * which pins member order and escaping.
 */
#include "token-issuer/api/models/issue_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/core/json_writer.h"
#include "token-issuer/api/models/error_code.h"

namespace brenvix::tokenissuer::api::models {
namespace {

TEST(IssueRequestValidate, CredentialTypeRules) {
  // Builds a request that carries only its type, so each case below adds just the credential
  // member it is about.
  auto req = [](std::string type) {
    IssueRequest r;
    r.credential_type = std::move(type);
    return r;
  };
  // Cases that need a member set build their request in a lambda called on the spot. An empty
  // credential string must fail like an absent one, while an empty aws_signed_request passes
  // because only its presence counts.
  const struct {
    IssueRequest request;
    const char* want;  // nullptr: valid
  } cases[] = {
      {req("jwt"), "missing JWT for credential type 'jwt'"},
      {[&] {
         auto r = req("jwt");
         r.jwt = "";
         return r;
       }(),
       "missing JWT for credential type 'jwt'"},
      {[&] {
         auto r = req("jwt");
         r.jwt = "a.b.c";
         return r;
       }(),
       nullptr},
      {req("api_key"), "missing API key for credential type 'api_key'"},
      {[&] {
         auto r = req("api_key");
         r.api_key = "";
         return r;
       }(),
       "missing API key for credential type 'api_key'"},
      {[&] {
         auto r = req("api_key");
         r.api_key = "bvxkey_v1_x";
         return r;
       }(),
       nullptr},
      {req("aws_iam"), "missing AWS signed request for credential type 'aws_iam'"},
      // Present but empty: its members are not looked at.
      {[&] {
         auto r = req("aws_iam");
         r.aws_signed_request.emplace();
         return r;
       }(),
       nullptr},
      // The credential of another type does not count.
      {[&] {
         auto r = req("api_key");
         r.jwt = "a.b.c";
         return r;
       }(),
       "missing API key for credential type 'api_key'"},
  };
  for (const auto& c : cases) {
    Status st = c.request.Validate();
    if (c.want == nullptr) {
      // The streamed text is evaluated only when the expectation fails, so error() is not called
      // on a successful status.
      EXPECT_TRUE(st) << c.request.credential_type << ": " << st.error().Message();
    } else {
      // ASSERT rather than EXPECT: it leaves the test before the next line could ask a successful
      // status for its error.
      ASSERT_FALSE(st) << c.request.credential_type;
      EXPECT_EQ(st.error().Message(), c.want);
    }
  }
}

TEST(IssueRequestValidate, NilAndUnknownTypes) {
  Status nil = Validate(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_EQ(nil.error().Message(), "request body is nil");

  // "JWT" and "Api_Key" differ from known types only by case, and "" is what a default-built
  // record holds.
  for (const char* type : {"JWT", "oauth", "", "Api_Key"}) {
    IssueRequest r;
    r.credential_type = type;
    // With a jwt present, the failure can only come from the type, not from a missing credential.
    r.jwt = "a.b.c";
    Status st = r.Validate();
    ASSERT_FALSE(st) << type;
    EXPECT_TRUE(st.error().Is(kUnknownCredentialType.AsError())) << type;
    EXPECT_EQ(st.error().Message(), "unknown credential_type");
    EXPECT_EQ(st.error().FindCode(APICodes::kDomain), 1003);
  }
}

TEST(IssueRequestJSON, WritesFieldOrderAndLeavesOutAbsentMembers) {
  IssueRequest r;
  r.credential_type = "aws_iam";
  // Present but empty, so it must appear in the output as "role_hint":"", whereas the unset jwt
  // and api_key leave no trace.
  r.role_hint = "";
  r.aws_signed_request = AWSSignedRequest{"Ym9keQ==", "e30=", "POST"};
  EXPECT_EQ(ToJSON(r),
            R"({"aws_signed_request":{"body":"Ym9keQ==","headers":"e30=","method":"POST"},)"
            R"("credential_type":"aws_iam","role_hint":""})");
  IssueRequest minimal;
  minimal.credential_type = "jwt";
  EXPECT_EQ(ToJSON(minimal), R"({"credential_type":"jwt"})");
  EXPECT_EQ(ToJSON(IssueResponse{"t<k>"}), R"({"token":"t\u003ck\u003e"})");
}

// The success body quotes its token as the JSON writer does: every special
// byte at every offset of texts around the lengths a scan steps by, and a
// real token's alphabet.
TEST(IssueRequestJSON, ResponseBodyQuotesTheTokenAsTheWriterDoes) {
  // The reference result goes through json::Quote, so the test demands agreement with the writer
  // instead of spelling out each escape.
  auto expected = [](const std::string& token) {
    return std::string(R"({"token":)") + json::Quote(token) + "}";
  };
  std::vector<std::string> tokens = {
      "",
      "eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ4In0.AbC-_09zZ",
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_.",
      "\u2028 \u2029",
      "\xe2\x80\xa8",
      "\xff\xfe",
  };
  // JSON's own specials, the bytes beside each range of the token alphabet,
  // and bytes of multi-byte sequences.
  const char special[] = {'"',  '\\',   '<',    '>',    '&',    '/',    ':',   '@',
                          '[',  '^',    '`',    '{',    '~',    '+',    ',',   ' ',
                          '\0', '\x01', '\x1f', '\x7f', '\x80', '\xe2', '\xff'};
  // Lengths sit on and beside 8, 16 and 32, plus 64. They add up to 233 positions, and with 23
  // special bytes each that makes 5359 tokens.
  for (std::size_t len : {1, 7, 8, 9, 15, 16, 17, 31, 32, 33, 64}) {
    for (std::size_t at = 0; at < len; ++at) {
      for (char c : special) {
        std::string t(len, 'a');
        t[at] = c;
        tokens.push_back(t);
      }
    }
  }
  // Every byte value once as a one-character token; the count-and-char constructor keeps a zero
  // byte too.
  for (int b = 0; b < 256; ++b) tokens.push_back(std::string(1, static_cast<char>(b)));
  for (const std::string& t : tokens) {
    // PrintToString makes control and non-text bytes readable in a failure message.
    EXPECT_EQ(ToJSON(IssueResponse{t}), expected(t)) << ::testing::PrintToString(t);
  }
}

TEST(IssueRequestJSON, DecodesLikeThePeersDecoder) {
  auto r = ParseIssueRequest(
      R"({"credential_type":"jwt","JWT":"from-fold","unknown":{"x":1},"role_hint":null,
          "api_key":""})");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->credential_type, "jwt");
  EXPECT_EQ(r->jwt, "from-fold");  // no exact "jwt": matched regardless of case
  EXPECT_FALSE(r->role_hint);
  EXPECT_EQ(r->api_key, "");  // present and empty, not absent

  // An exact match and a folded one: whichever comes later wins.
  auto both = ParseIssueRequest(R"({"jwt":"exact","Jwt":"folded"})");
  ASSERT_TRUE(both);
  EXPECT_EQ(both->jwt, "folded");

  // The input already has the members in field order and compact form, so writing the decoded
  // record must give back the same text.
  auto round =
      ParseIssueRequest(R"({"aws_signed_request":{"body":"b","headers":"h","method":"POST"},)"
                        R"("credential_type":"aws_iam"})");
  ASSERT_TRUE(round);
  EXPECT_EQ(
      ToJSON(*round),
      R"({"aws_signed_request":{"body":"b","headers":"h","method":"POST"},"credential_type":"aws_iam"})");

  // The message says "number" without the 5, because wire::TypeError adds the digits only when the
  // target is neither string nor bool.
  auto bad = ParseIssueRequest(R"({"credential_type":"jwt","jwt":5})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(),
            "json: cannot unmarshal number into field IssueRequest.jwt of type string");
  // The path of a nested field names the outer field as well, so the caller can find the bad
  // value.
  auto nested = ParseIssueRequest(R"({"aws_signed_request":{"body":true}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(
      nested.error().Message(),
      "json: cannot unmarshal bool into field IssueRequest.aws_signed_request.body of type string");
  // Valid JSON of the wrong kind and cut-off JSON must both be refused.
  EXPECT_FALSE(ParseIssueRequest("[]"));
  EXPECT_FALSE(ParseIssueRequest("{"));

  auto resp = ParseIssueResponse(R"({"token":"abc","other":1})");
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->token, "abc");
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::models
