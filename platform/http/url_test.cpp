/*
 * Checks target splitting, address recognition and the header container against fixed inputs. The
 * target cases compare path, raw path and query together, since whether the raw path is filled
 * depends on how the decoded path escapes again.
 */
#include "platform/http/url.h"

#include <gtest/gtest.h>

#include "platform/http/headers.h"

namespace brenvix::http {
namespace {

TEST(ParseTarget, SplitsPathAndQueryAndKeepsTheEscapedFormOnlyWhenItMatters) {
  struct Case {
    std::string target, path, raw_path, query;
  };
  const Case cases[] = {
      {"/v1/teams/a/b?x=1&y", "/v1/teams/a/b", "", "x=1&y"},
      {"/a%2Fb/c", "/a/b/c", "/a%2Fb/c", ""},
      {"/a%20b", "/a b", "", ""},              // the default escaping gives back the same text
      {"/%74eams", "/teams", "/%74eams", ""},  // needless escape: kept for matching
      {"http://host:8080/x?q", "/x", "", "q"},
      {"http://host", "/", "", ""},
  };
  for (const Case& c : cases) {
    auto t = ParseTarget(c.target);
    // Stops the test here, before the lines below dereference an empty optional.
    ASSERT_TRUE(t) << c.target;
    EXPECT_EQ(t->path, c.path) << c.target;
    EXPECT_EQ(t->raw_path, c.raw_path) << c.target;
    EXPECT_EQ(t->raw_query, c.query) << c.target;
  }
  // Three separate refusals: digits that are not hex, an escape cut short, and a target with
  // neither a leading slash nor "://".
  EXPECT_FALSE(ParseTarget("/bad%zz"));
  EXPECT_FALSE(ParseTarget("/bad%2"));
  EXPECT_FALSE(ParseTarget("*"));
}

TEST(IsIP, AcceptsBothFamiliesOnly) {
  EXPECT_TRUE(IsIP("10.0.0.1"));
  EXPECT_TRUE(IsIP("::1"));
  EXPECT_TRUE(IsIP("2001:db8::2"));
  EXPECT_FALSE(IsIP("10.0.0.1:80"));
  EXPECT_FALSE(IsIP("example.com"));
  EXPECT_FALSE(IsIP(""));
}

TEST(Headers, NamesCompareWithoutCaseAndSetReplacesEveryField) {
  Headers h;
  h.Add("X-Request-Id", "a");
  h.Add("x-request-id", "b");
  // With two fields of one name, Get returns the one added first.
  EXPECT_EQ(h.Get("X-REQUEST-ID"), "a");
  h.Set("x-Request-ID", "c");
  ASSERT_EQ(h.All().size(), 1u);
  EXPECT_EQ(h.Get("x-request-id"), "c");
  h.Del("X-REQUEST-ID");
  EXPECT_TRUE(h.empty());
  EXPECT_EQ(CanonicalHeaderKey("request-id"), "Request-Id");
  // A name containing a space comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("x_odd name"), "x_odd name");
}

}  // namespace
}  // namespace brenvix::http
