// Parameter binding of the Conjur routes and the Authorization header form.
#include "token-issuer/api/conjur_server/binding.h"

#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "token-issuer/api/conjur_server/auth.h"

namespace brenvix::tokenissuer::api::conjur_server {
namespace {

// The router has decoded the value; a second decoding would read "+" as a
// blank and refuse a literal "%".
TEST(BindPathParameterTest, TakesTheDecodedValueAsItIs) {
  // With a second decoding "a%2Bb" would become "a+b", and "a%zzb" would fail as a bad escape.
  for (std::string_view v : {"team+ops/db", "100%/db", "a%zzb", "a%2Bb"}) {
    EXPECT_EQ(BindPathParameter("identifier", v).value(), v);
  }
  auto empty = BindPathParameter("account", "");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "parameter 'account' is empty, can't bind its value");
}

// Query values, unlike path values, are decoded during binding: %3A becomes ":" and %2B becomes
// "+", where a bare "+" would give a blank.
TEST(BindQueryTest, VariableIdsIsRequiredAndSingle) {
  EXPECT_EQ(BindVariableIds(ParseQuery("variable_ids=myorg%3Avariable%3Adb")).value(),
            "myorg:variable:db");
  EXPECT_EQ(BindVariableIds(ParseQuery("variable_ids=research%2Bdevelopment")).value(),
            "research+development");
  // No query, an empty value and a query with other keys share one message.
  for (std::string_view q : {"", "variable_ids=", "other=1"}) {
    auto got = BindVariableIds(ParseQuery(q));
    ASSERT_FALSE(got) << q;
    EXPECT_EQ(got.error().Message(), "Query argument variable_ids is required, but not found");
  }
  auto twice = BindVariableIds(ParseQuery("variable_ids=a&variable_ids=b"));
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(),
            "Invalid format for parameter variable_ids: multiple values for single value "
            "parameter 'variable_ids'");
}

// An absent version is a success without a value, not an error. 2147483647 is the largest value
// accepted; one more is an overflow, with a message of its own.
TEST(BindQueryTest, VersionIsAnOptionalSingleInt32) {
  EXPECT_FALSE(BindVersion(ParseQuery("")).value().has_value());
  EXPECT_EQ(BindVersion(ParseQuery("version=3")).value(), 3);
  EXPECT_EQ(BindVersion(ParseQuery("version=2147483647")).value(), 2147483647);
  struct Case {
    std::string query;
    std::string message_prefix;
  } failures[] = {
      {"version=1&version=2",
       "Invalid format for parameter version: multiple values for single value parameter "
       "'version'"},
      {"version=2147483648",
       "Invalid format for parameter version: value '2147483648' overflows destination of type: "
       "int32"},
      {"version=abc", "Invalid format for parameter version: error binding string parameter: "},
      {"version=1x", "Invalid format for parameter version: error binding string parameter: "},
  };
  for (const Case& c : failures) {
    auto got = BindVersion(ParseQuery(c.query));
    ASSERT_FALSE(got) << c.query;
    // Just the start is compared, so the wording after it is left open for the invalid integers.
    EXPECT_TRUE(got.error().Message().starts_with(c.message_prefix)) << got.error().Message();
  }
}

TEST(ParseQueryTest, KeepsOrderAndReportsTheFirstMalformedPair) {
  std::optional<Error> failure;
  // The bad escape in b drops that pair alone, and parsing goes on: both values of a stay in
  // order, "2+x" is read as "2 x", and c without "=" gets an empty value.
  QueryValues got = ParseQuery("a=1&b=%zz&a=2+x&c", &failure);
  EXPECT_EQ(got, (QueryValues{{"a", "1"}, {"a", "2 x"}, {"c", ""}}));
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->Message(), "invalid URL escape \"%zz\"");
}

// The same token is accepted with or without quotes, encoded or plain. In the last case the
// leading blank shields the first quote, so just the closing quote is stripped; the blank goes
// next, and the quote left in front keeps the text from decoding as base64.
TEST(UnwrapBVXATTest, HeaderForms) {
  const std::string b64 = base64::Encode("a.b.c-token", base64::kStd);
  struct Case {
    std::string header;
    std::string token;
  } cases[] = {
      {"Token token=\"" + b64 + "\"", "a.b.c-token"},
      {"Token token=" + b64, "a.b.c-token"},
      // A compact JWT is no base64: its dots keep it as it is.
      {"Token token=\"eyJh.eyJz.c2ln\"", "eyJh.eyJz.c2ln"},
      {"Token token=  plain  ", "plain"},
      // Quotes go before white space: a blank before the quote keeps it.
      {"Token token= \"abc\"", "\"abc"},
  };
  for (const Case& c : cases) {
    auto got = unwrapBVXAT(c.header);
    ASSERT_TRUE(got) << c.header;
    EXPECT_EQ(*got, c.token) << c.header;
  }
  // The prefix is compared with letter case, so "token token=" and "Token Token=" are refused just
  // like another scheme.
  for (std::string_view bad : {"Bearer abc", "token token=abc", "Token Token=abc"}) {
    auto got = unwrapBVXAT(bad);
    ASSERT_FALSE(got) << bad;
    EXPECT_EQ(got.error().Message(),
              "invalid authorization header: expected \"Token token=\" prefix");
  }
  // The quotes go first and then the three blanks, which leaves nothing; this must be an error,
  // not an empty token.
  auto empty = unwrapBVXAT("Token token=\"   \"");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().Message(), "empty token in authorization header");
}

TEST(ExtractBVXTokenTest, OnlyATextCounts) {
  Context ctx = Context::Background();
  EXPECT_EQ(extractBVXTokenFromRouterContext(ctx), "");
  // The key is right but the value is an int, so the lookup by type finds no token and gives "".
  EXPECT_EQ(extractBVXTokenFromRouterContext(ctx.WithValue(std::string(kBVXTokenKey), 42)), "");
  EXPECT_EQ(extractBVXTokenFromRouterContext(
                ctx.WithValue(std::string(kBVXTokenKey), std::string("tok"))),
            "tok");
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::conjur_server
