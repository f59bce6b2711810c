#include <gtest/gtest.h>

#include "platform/httpclient/httpclient.h"

namespace brenvix::httpclient {
namespace {

TEST(HeadersTest, SetAddDelCompareWithoutCase) {
  Headers h;
  h.Add("Accept", "a");
  h.Add("accept", "b");
  h.Add("X-Other", "c");
  EXPECT_EQ(h.Values("ACCEPT"), (std::vector<std::string>{"a", "b"}));
  h.Set("ACCEPT", "z");
  EXPECT_EQ(h.Values("accept"), (std::vector<std::string>{"z"}));
  EXPECT_EQ(h.size(), 2u);
  h.Del("x-other");
  EXPECT_FALSE(h.Has("X-Other"));
  EXPECT_EQ(h.Get("missing"), std::nullopt);
}

TEST(HeadersTest, Validation) {
  EXPECT_TRUE(ValidateHeader("X-Good", "any value: with colon, and \t tab"));
  EXPECT_TRUE(ValidateHeader("X-Empty", ""));
  EXPECT_FALSE(ValidateHeader("", "v"));
  EXPECT_FALSE(ValidateHeader("Bad:Name", "v"));
  EXPECT_FALSE(ValidateHeader("Bad Name", "v"));
  EXPECT_FALSE(ValidateHeader("X", "a\r\nb"));
  EXPECT_FALSE(ValidateHeader("X", std::string("a\0b", 3)));
}

TEST(UrlTest, ParsePieces) {
  auto u = ParseUrl("https://API.Example.com:8443/v1/../x?q=1");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  EXPECT_EQ(u->host, "API.Example.com");
  EXPECT_EQ(u->port, "8443");
  EXPECT_EQ(u->path, "/v1/../x");
  EXPECT_EQ(u->query, "q=1");
  auto d = ParseUrl("http://[::1]/");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->host, "::1");
  EXPECT_EQ(d->port, "80");
  EXPECT_FALSE(ParseUrl("no scheme here").has_value());
}

TEST(UrlTest, Escaping) {
  EXPECT_EQ(QueryEscape("a b&c=d/é"), "a+b%26c%3Dd%2F%C3%A9");
  EXPECT_EQ(PathEscape("a b/c?d"), "a%20b%2Fc%3Fd");
  EXPECT_EQ(PathEscape("team:1@x"), "team:1@x");
  EXPECT_EQ(PathEscape("$&+:=@-._~"), "$&+:=@-._~");
  EXPECT_EQ(PathEscape("a;b,c%d\"é"), "a%3Bb%2Cc%25d%22%C3%A9");
  EXPECT_EQ(PathEscape(""), "");
  struct Case {
    std::string in, want;
  } cases[] = {
      {"system:serviceaccount:ns:app", "system:serviceaccount:ns:app"},
      {"assumed-role/Deploy Role", "assumed-role%2FDeploy%20Role"},
      {"/;,?!*'()#%\"<>", "%2F%3B%2C%3F%21%2A%27%28%29%23%25%22%3C%3E"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const Case& c : cases) EXPECT_EQ(PathEscape(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brenvix::httpclient
