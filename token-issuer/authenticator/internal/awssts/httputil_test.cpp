/*
 * Pins down the edge cases of the HTTP text helpers that the request validator depends on. Each
 * test calls the functions directly with literal input, without fixtures or shared state, so the
 * tests can run in any order.
 */
#include "token-issuer/authenticator/internal/awssts/httputil.h"

#include <gtest/gtest.h>

namespace brenvix::authenticator::awssts {
namespace {

TEST(HttpUtilTest, CanonicalHeaderKey) {
  EXPECT_EQ(CanonicalHeaderKey("x-amz-date"), "X-Amz-Date");
  EXPECT_EQ(CanonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-amz-security-token"), "X-Amz-Security-Token");
  // A space or a colon is no token character, so these names must come back untouched.
  EXPECT_EQ(CanonicalHeaderKey("x custom"), "x custom");
  EXPECT_EQ(CanonicalHeaderKey("bad:name"), "bad:name");
}

TEST(HttpUtilTest, MediaTypes) {
  struct Case {
    std::string in;
    bool parses;
    std::string type;
    bool params_ok;
  };
  // `type` and `params_ok` are compared just for rows that parse; in the others they are
  // placeholders. The rows "text/xml;" and "text/xml; charset" mark the border between a tolerated
  // and a broken parameter list.
  const Case cases[] = {
      {"application/x-www-form-urlencoded", true, "application/x-www-form-urlencoded", true},
      {"Text/XML; Charset=\"utf-8\"", true, "text/xml", true},
      {"text/xml;", true, "text/xml", true},
      {"text/xml; charset", true, "text/xml", false},
      {"text/xml; =x", true, "text/xml", false},
      {"application/json, text/xml", false, "", false},
      {"", false, "", false},
      {"/json", false, "", false},
      {"text/", false, "", false},
      {"text/xml; a=1; A=2", false, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto mt = ParseMediaType(c.in);
    ASSERT_EQ(mt.has_value(), c.parses);
    if (mt) {
      EXPECT_EQ(mt->type, c.type);
      EXPECT_EQ(mt->params_ok, c.params_ok);
    }
  }
}

TEST(HttpUtilTest, Forms) {
  // Covers the empty segments from "&&" and the final "&", both escape forms, a repeated key and a
  // key without "=".
  auto f = ParseForm("a=1&&b=x+y%21&a=2&c&");
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(*f, (Form{{"a", {"1", "2"}}, {"b", {"x y!"}}, {"c", {""}}}));
  EXPECT_EQ(ParseForm("a=%4").error().Message(), R"(invalid URL escape "%4")");
  EXPECT_EQ(ParseForm("a=1;b=2").error().Message(), "invalid semicolon separator in query");
}

TEST(HttpUtilTest, FieldChecks) {
  EXPECT_TRUE(ValidHeaderFieldName("X-Amz-Date"));
  EXPECT_FALSE(ValidHeaderFieldName(""));
  EXPECT_FALSE(ValidHeaderFieldName("a b"));
  // Tab and bytes from 0x80 up pass.
  EXPECT_TRUE(ValidHeaderFieldValue("a\tb \x80\xff"));
  EXPECT_FALSE(ValidHeaderFieldValue("a\r\nb"));
  EXPECT_FALSE(ValidHeaderFieldValue("\x7f"));
}

}  // namespace
}  // namespace brenvix::authenticator::awssts
