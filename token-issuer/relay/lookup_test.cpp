/*
 * Checks the helpers that lookups share, from the cache settings and key joining to the making of
 * product clients and the filter on access tokens. The tests look at returned values alone and run
 * without a server. A client built here is inspected through its configuration and then dropped.
 */
#include "token-issuer/relay/lookup.h"

#include <gtest/gtest.h>

#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::relay {
namespace {

using namespace std::chrono_literals;

TEST(LookupCacheConfig, KeepsTheWorkloadCacheSettingsButSizeAndLifetime) {
  cache::CacheConfig c = newLookupCacheConfig();
  EXPECT_EQ(c.capacity, 10000);
  EXPECT_EQ(c.cacheExpiration, 55s);
  EXPECT_EQ(c.maxUpdateWorkers, 50);
  EXPECT_EQ(c.fallbackTimeoutWhenStale, 200ms);
  EXPECT_EQ(c.maxUpdateTimeout, 10min);
}

TEST(LookupValues, ReportNoLifetimeOfTheirOwn) {
  EXPECT_EQ((CachedID{"x"}).GetCacheMaxAge(), Duration::zero());
  // The extra parentheses keep the preprocessor from splitting the braced list at its commas into
  // several macro arguments.
  EXPECT_EQ((SecretIDs{"a", "b", "c"}).GetCacheMaxAge(), Duration::zero());
}

TEST(JoinKey, JoinsWithBarsAndKeepsEmptyFields) {
  // The empty middle field still adds its bar, so this key differs from h|n, the key of two
  // fields.
  EXPECT_EQ(JoinKey({"h", "", "n"}), "h||n");
  EXPECT_EQ(JoinKey({"host", "team", "db"}), "host|team|db");
}

TEST(JoinKey, FieldsHoldingBarsOrBackslashesNeverShareAKey) {
  EXPECT_EQ(JoinKey({"a|b", "c"}), R"(a\|b|c)");
  EXPECT_NE(JoinKey({"a|b", "c"}), JoinKey({"a", "b|c"}));
  EXPECT_NE(JoinKey({"a\\", "b"}), JoinKey({"a", "\\b"}));
  EXPECT_NE(JoinKey({"a\\|", "b"}), JoinKey({"a", "|b"}));
}

TEST(NewXRMClient, ChecksInOrder) {
  struct Case {
    std::string host, token, error;
    std::optional<std::int32_t> code;
  };
  // Two cases pair an unparsable host with a bad token, one empty and one ending in a newline.
  // Both expect the host's error, which fixes that the host is parsed before the token is looked
  // at.
  const std::vector<Case> cases = {
      {"https://pam.example:8443", "tok", "", std::nullopt},
      {"http://127.0.0.1:1234", "tok", "", std::nullopt},
      {"https://pam.example", "", "access token is required", 6015},
      {"https://pam\x7f.example", "",
       "failed to parse host https://pam\x7f.example: invalid URL "
       "\"https://pam\\x7f.example\": it holds a control character",
       std::nullopt},
      {"bareword", "tok", "configured api host is not within a trusted domain.  host: \"\"",
       std::nullopt},
      // Tokens no product issues are refused as a bad token, before any call.
      {"https://pam.example", "tok\r\nX-Injected: 1",
       "malformed access token: unauthorized access to Brenvix service", 6014},
      {"https://pam.example", std::string(kMaxAccessTokenBytes + 1, 't'),
       "malformed access token: unauthorized access to Brenvix service", 6014},
      {"https://pam\x7f.example", "tok\n",
       "failed to parse host https://pam\x7f.example: invalid URL "
       "\"https://pam\\x7f.example\": it holds a control character",
       std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    auto client = NewXRMClient(c.host, c.token);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().Message();
      EXPECT_EQ((*client)->cfg().Host, c.host);
      EXPECT_EQ((*client)->cfg().BVXToken, c.token);
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().Message(), c.error);
    // Host failures carry no code in this domain, so the empty optional is compared as well.
    EXPECT_EQ(client.error().FindCode(conjurshared::ConjurCodes::kDomain), c.code);
  }
  // The bare code, unwrapped.
  EXPECT_TRUE(
      NewXRMClient("https://pam.example", "").error().Is(conjurshared::kAccessTokenRequired));
}

// What a token may hold: visible ASCII, up to the bound.
TEST(IsSendableAccessToken, VisibleASCIIUpToTheBound) {
  // The token with a NUL is built with an explicit length, since the literal would otherwise end
  // at the NUL and pass as a plain "a".
  const struct {
    std::string token;
    bool sendable;
  } tokens[] = {
      {"eyJhbGciOiJFZERTQSJ9.eyJzdWIiOiJ4In0.c2ln-_~+/=", true},
      {std::string(kMaxAccessTokenBytes, 't'), true},
      {std::string(kMaxAccessTokenBytes + 1, 't'), false},
      {"a b", false},
      {"a\tb", false},
      {"a\rb", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
      {"t\xc3\xb6k", false},
  };
  for (const auto& t : tokens) {
    // Cut to 20 characters so that the tokens at the size bound do not flood a failure message.
    SCOPED_TRACE(t.token.substr(0, 20));
    EXPECT_EQ(IsSendableAccessToken(t.token), t.sendable);
  }
}

}  // namespace
}  // namespace brenvix::relay
