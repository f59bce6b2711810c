/*
 * Checks how defaults, environment variables, options and validation combine into one
 * configuration, and which error each bad input gives. Build runs NewConfiguration with a map in
 * place of the process environment, so the machine's own variables cannot change those results,
 * and ErrorOf turns a result into comparable text. Tables cover host names, authorization modes
 * and variable texts; single tests cover option order, precedence and the rule that a failed
 * Decode changes nothing. A configuration is built only when every check passes, so the tables add
 * a trusted host or WithNoAuthorization where a case is about something else.
 */
#include "client/xrm/configuration.h"

#include <gtest/gtest.h>

namespace xrm {
namespace {

using Env = std::map<std::string, std::string>;

// The map is moved into the returned function, which therefore owns its data and may outlive the
// caller's map. A name mapped to the empty text counts as set, unlike a name that is absent.
EnvLookup FromMap(Env env) {
  return [env = std::move(env)](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

// Host names are built from the first trusted domain of the build, so the tests do not spell out a
// domain that a build setting can change.
const std::string& Domain() { return TrustedDomains().front(); }

// Gives the authorization table a token source that is present, as opposed to the null one of the
// "oauth missing" case.
class FixedTokens : public TokenSource {
 public:
  Result<OAuth2Token> Token() override { return OAuth2Token{"t", "Bearer"}; }
};

// Passes a lookup even when `env` is empty; a null one would make NewConfiguration read the real
// process environment.
Result<std::shared_ptr<Configuration>> Build(std::vector<ConfigOption> opts, Env env = {}) {
  return NewConfiguration(opts, FromMap(std::move(env)));
}

// Success gives "<ok>", so a comparison with an expected message fails readably instead of reading
// the error of a good result.
std::string ErrorOf(const Result<std::shared_ptr<Configuration>>& r) {
  return r ? std::string("<ok>") : r.error().Message();
}

TEST(ConfigurationTest, FiveTrustedDomainsFromTheBuild) { EXPECT_EQ(TrustedDomains().size(), 5u); }

// With nothing given, the authorization mode is unset as well. The expected message shows that the
// host is checked before the authorization.
TEST(ConfigurationTest, NothingGivenFailsOnTheEmptyHost) {
  EXPECT_EQ(ErrorOf(Build({})), "configured api host is not within a trusted domain.  host: \"\"");
}

// Covers the host rule together with the URL reading beneath it. A subdomain needs the dot, so
// "evil" put directly before the domain is refused, and so is the domain followed by another
// suffix. Port, path and userinfo play no part in the match, while upper case does: the comparison
// is exact, for the override too.
TEST(ConfigurationTest, TrustedDomainTable) {
  const std::string d = Domain();
  std::string upper = d;
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string host;
    std::string override_name;
    std::string want;  // "" = passes
  };
  // The refused name follows in quotes, and the override after it when one is set.
  const std::string msg = "configured api host is not within a trusted domain.  host: ";
  std::vector<Case> cases = {
      {"https://" + d, "", ""},
      {"https://api." + d, "", ""},
      {"https://a.b." + d + ":8443/prefix/", "", ""},
      {"https://user:pw@api." + d + "/x", "", ""},
      {"https://evil" + d, "", msg + "\"evil" + d + "\""},
      {"https://" + d + ".evil.example", "", msg + "\"" + d + ".evil.example\""},
      {"https://example.org:8443/prefix", "", msg + "\"example.org\""},
      {"api." + d, "", msg + "\"\""},
      {"api." + d + ":443", "", msg + "\"\""},
      {"https://api." + upper, "", msg + "\"api." + upper + "\""},
      {"http://127.0.0.1:8080", "127.0.0.1", ""},
      {"http://[::1]:8080/v1", "::1", ""},
      {"https://issuer.internal", "ISSUER.internal",
       msg + "\"issuer.internal\", override: \"ISSUER.internal\""},
      {"https://issuer.internal", "other.internal",
       msg + "\"issuer.internal\", override: \"other.internal\""},
      {":nope", "", "invalid URL \":nope\": the scheme before \":\" is empty"},
      {"http://host:port/", "", "invalid URL \"http://host:port/\": \":port\" after the host is no port"},
      // Errors never quote a userinfo, nor a port that may belong to one.
      {"http://user:pa/ss@host/", "",
       "invalid URL \"http://xxxxx@host/\": \":xxxxx\" after the host is no port"},
      {"https://user:pw@host:bad/", "",
       "invalid URL \"https://xxxxx@host:bad/\": \":xxxxx\" after the host is no port"},
      {"http://a\nb/", "", "invalid URL \"http://a\\nb/\": it holds a control character"},
      {"10.0.0.1:8443", "",
       "invalid URL \"10.0.0.1:8443\": no scheme, and a colon in the first path segment"},
      {"my_host:80/v1", "",
       "invalid URL \"my_host:80/v1\": no scheme, and a colon in the first path segment"},
      {"v1/a:b", "", msg + "\"\""},  // the colon lies past the first segment
      {"https://api " + d, "",
       "invalid URL \"https://api " + d + "\": the host name holds \" \""},
  };
  // WithNoAuthorization satisfies the later authorization check, so the host alone decides the
  // outcome. An empty override name behaves as no override.
  for (const Case& c : cases) {
    auto r = Build(
        {WithHost(c.host), WithTrustedDomainOverride(c.override_name), WithNoAuthorization()});
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.host;
  }
}

// Each mode is tried with and without the credential it needs. The "APIKey" mode needs both
// halves, so it has a failing case for each missing half.
TEST(ConfigurationTest, AuthorizationTable) {
  auto src = std::make_shared<FixedTokens>();
  struct Case {
    std::string name;
    std::vector<ConfigOption> opts;
    const Error* want;  // nullptr = passes
  };
  // Writes the mode straight into the field, without Decode and without a credential. That is how
  // the table reaches a mode whose token is missing, and the text "none", which Decode would
  // refuse.
  auto mode = [](std::string m) {
    return ConfigOption([m](Configuration& c) { c.AuthorizationMode.value = m; });
  };
  std::vector<Case> cases = {
      {"none", {WithNoAuthorization()}, nullptr},
      {"apikey ok", {WithAPIKey("id", "secret")}, nullptr},
      {"apikey no secret", {WithAPIKey("id", "")}, &ErrAPIKeyAuthMissing()},
      {"apikey no id", {WithAPIKey("", "secret")}, &ErrAPIKeyAuthMissing()},
      {"bvx ok", {WithBVXToken("tok")}, nullptr},
      {"bvx empty", {WithBVXToken("")}, &ErrBVXTokenAuthMissing()},
      {"bearer ok", {WithBearerToken("b")}, nullptr},
      {"bearer empty", {mode("BearerToken")}, &ErrBearerTokenAuthMissing()},
      {"oauth ok", {WithOAuth2TokenSource(src)}, nullptr},
      {"oauth missing", {mode("OAuth2TokenSource")}, &ErrOAuth2TokenSourceMissing()},
      {"unset", {}, &ErrAuthModeUnset()},
      {"wrong case", {mode("none")}, &ErrAuthModeUnset()},
  };
  // The cases are not const because each one gets a trusted host put in front of its own options;
  // without it the host check would fail first and hide the authorization result.
  for (Case& c : cases) {
    c.opts.insert(c.opts.begin(), WithHost("https://api." + Domain()));
    auto r = Build(c.opts);
    if (c.want == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.name << ": " << ErrorOf(r);
    } else {
      // ASSERT leaves the test here on an unexpected success, so the next line does not ask a good
      // result for its error.
      ASSERT_FALSE(r.has_value()) << c.name;
      // Compares identity, not text: callers are meant to recognise these shared errors without
      // parsing messages.
      EXPECT_TRUE(r.error().SameAs(*c.want)) << c.name << ": " << r.error().Message();
    }
  }
  // The identity checks above would still pass if a wording changed, so the texts are pinned
  // separately.
  EXPECT_EQ(ErrAPIKeyAuthMissing().Message(),
            "when authorization Mode is set to 'APIKey', both 'APIKey' and 'APISecret' must be "
            "provided");
  EXPECT_EQ(ErrBVXTokenAuthMissing().Message(),
            "when authorization Mode is set to 'BVXToken', 'BVXToken' must be provided");
  EXPECT_EQ(ErrBearerTokenAuthMissing().Message(),
            "when authorization Mode is set to 'BearerToken', 'BearerToken' must be provided");
  EXPECT_EQ(ErrOAuth2TokenSourceMissing().Message(), "oauth2 token source missing");
  EXPECT_EQ(ErrAuthModeUnset().Message(),
            "authorization mode config option must be set to one of [APIKey, BearerToken]");
}

// Options run in the order given. A repeated scalar option keeps the last value, 9 rather than 7,
// while repeated WithClientFeatures calls add up to {a, b, c}.
TEST(ConfigurationTest, DefaultsAndOptionOrder) {
  auto r = Build({WithHost("https://api." + Domain()), WithNoAuthorization(),
                  WithClientFeatures({"a"}), WithClientFeatures({"b", "c"}),
                  WithRateLimitMaxRetries(7), WithRateLimitMaxRetries(9)});
  ASSERT_TRUE(r.has_value()) << ErrorOf(r);
  const Configuration& c = **r;
  // From here the test reads values that no option set: a 60 second timeout, a 30 second backoff
  // limit, telemetry on, debug output off and no header map.
  EXPECT_EQ(c.RequestTimeout.value, std::chrono::seconds(60));
  EXPECT_EQ(c.RateLimit.MaxRetries, 9);
  EXPECT_EQ(c.RateLimit.MaxBackoff, 30);
  EXPECT_TRUE(c.EnableTelemetry);
  EXPECT_FALSE(c.EnableHTTPDebug);
  EXPECT_FALSE(c.DefaultHeader.has_value());
  EXPECT_EQ(*c.ClientFeatures, (std::set<std::string>{"a", "b", "c"}));
  EXPECT_EQ(c.UserAgent, NewUserAgent().String());
  // This prefix and the suffix below describe the build, so both hold only for a gcc build on
  // linux/amd64.
  EXPECT_TRUE(c.UserAgent.starts_with("brenvoxrm-client-cpp gcc/"));
  EXPECT_TRUE(c.UserAgent.ends_with(" linux/amd64"));

  // An empty feature list still creates the set. Present but empty is thus distinct from never
  // set, which the optional exists to express.
  auto empty =
      Build({WithHost("https://api." + Domain()), WithNoAuthorization(), WithClientFeatures({})});
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE((*empty)->ClientFeatures.has_value());
  EXPECT_TRUE((*empty)->ClientFeatures->empty());

  // A fresh Configuration has no header map; the first call creates it and the second replaces the
  // value under the same name.
  Configuration plain;
  plain.AddDefaultHeader("X-A", "1");
  plain.AddDefaultHeader("X-A", "2");
  EXPECT_EQ(plain.DefaultHeader->at("X-A"), "2");
}

// Runs variable texts through the whole build, covering precedence of names, number forms,
// durations, booleans and maps.
TEST(ConfigurationTest, EnvironmentTable) {
  const std::string host = "https://api." + Domain();
  // A case expects success when `check` is set and failure when it is null; `want_error_part`
  // matters only in the second kind.
  struct Case {
    std::string name;
    Env env;
    std::function<void(const Configuration&)> check;  // success expected
    std::string want_error_part;                      // failure expected
  };
  // The environment step puts this in front of its own errors, which tells them apart from
  // validation errors.
  const std::string outer = "error while parsing environment variables ";
  std::vector<Case> cases = {
      {"bare host",
       {{"HOST", host}, {"AUTHORIZATION_MODE", "None"}},
       [&](const Configuration& c) { EXPECT_EQ(c.Host, host); },
       ""},
      {"prefixed wins",
       {{"BRENVOXRM_HOST", host},
        {"HOST", "https://elsewhere.example"},
        {"BRENVOXRM_AUTHORIZATION_MODE", "None"}},
       [&](const Configuration& c) { EXPECT_EQ(c.Host, host); },
       ""},
      {"hex retries",
       {{"MAX_RETRIES", "0x10"}},
       [](const Configuration& c) { EXPECT_EQ(c.RateLimit.MaxRetries, 16); },
       ""},
      {"group prefix",
       {{"BRENVOXRM_RATE_LIMIT_MAX_BACKOFF", "0o17"}, {"BRENVOXRM_MAX_RETRIES", "999"}},
       [](const Configuration& c) {
         // "0o17" is 1*8+7 = 15. The retries stay at the default 3.
         EXPECT_EQ(c.RateLimit.MaxBackoff, 15);
         EXPECT_EQ(c.RateLimit.MaxRetries, 3);  // that name is not read
       },
       ""},
      {"int forms",
       {{"MAX_RETRIES", "-0b101"}, {"MAX_BACKOFF", "1_000"}},
       [](const Configuration& c) {
         // The sign stands before the base prefix: "-0b101" is minus 4+1, so -5.
         EXPECT_EQ(c.RateLimit.MaxRetries, -5);
         EXPECT_EQ(c.RateLimit.MaxBackoff, 1000);
       },
       ""},
      {"octal zero",
       {{"MAX_RETRIES", "017"}},
       [](const Configuration& c) { EXPECT_EQ(c.RateLimit.MaxRetries, 15); },
       ""},
      {"bad octal", {{"MAX_RETRIES", "08"}}, nullptr, "\"08\" is not an integer"},
      {"int range",
       {{"MAX_BACKOFF", "9223372036854775808"}},
       nullptr,
       "is out of the range of a 64-bit integer"},
      {"duration",
       {{"REQUEST_TIMEOUT", "1m30s"}},
       [](const Configuration& c) { EXPECT_EQ(c.RequestTimeout.value, std::chrono::seconds(90)); },
       ""},
      {"duration no unit",
       {{"REQUEST_TIMEOUT", "5"}},
       nullptr,
       "\"BRENVOXRM_REQUEST_TIMEOUT\" (field \"RequestTimeout\" of type "
       "\"RequestTimeoutDuration\") "
       "holds \"5\": \"5\" is not a duration"},
      {"bool bare",
       {{"DEBUG", "True"}, {"ENABLE_OTEL", "0"}},
       [](const Configuration& c) {
         // Both booleans come in under bare names. ENABLE_OTEL=0 turns off a setting that is on by
         // default.
         EXPECT_TRUE(c.EnableHTTPDebug);
         EXPECT_FALSE(c.EnableTelemetry);
       },
       ""},
      {"bool empty prefixed",
       {{"BRENVOXRM_DEBUG", ""}, {"DEBUG", "true"}},
       nullptr,
       "\"\" is not a boolean"},
      {"bool yes", {{"DEBUG", "yes"}}, nullptr, "variable \"BRENVOXRM_DEBUG\""},
      {"hidden character shown escaped",
       {{"DEBUG", "tru\u00ade"}},
       nullptr,
       "\"tru\\u00ade\" is not a boolean"},
      {"mode lower",
       {{"BRENVOXRM_AUTHORIZATION_MODE", "none"}},
       nullptr,
       "unsupported auth mode: none"},
      {"map",
       {{"DEFAULT_HEADER", "a:b,c:d"}},
       [](const Configuration& c) {
         EXPECT_EQ(*c.DefaultHeader, (std::map<std::string, std::string>{{"a", "b"}, {"c", "d"}}));
       },
       ""},
      {"map blank",
       {{"DEFAULT_HEADER", " "}},
       [](const Configuration& c) {
         // Inside the lambda, ASSERT returns from the lambda only; it still keeps the next line
         // from reading an absent map.
         ASSERT_TRUE(c.DefaultHeader.has_value());
         EXPECT_TRUE(c.DefaultHeader->empty());
       },
       ""},
      {"map bad", {{"DEFAULT_HEADER", "a:b:c"}}, nullptr, "invalid map item: \"a:b:c\""},
      {"empty text kept",
       {{"BRENVOXRM_USER_AGENT", ""}, {"USER_AGENT", "bare"}},
       [](const Configuration& c) { EXPECT_EQ(c.UserAgent, ""); },
       ""},
  };
  for (const Case& c : cases) {
    Env env = c.env;
    // A host is added only when the case sets neither spelling, so that the precedence cases keep
    // their own.
    if (!env.contains("HOST") && !env.contains("BRENVOXRM_HOST")) env["HOST"] = host;
    std::vector<ConfigOption> opts;
    // Options are applied after the environment, so adding this one always would overwrite the
    // very mode that some cases set through a variable.
    if (!env.contains("AUTHORIZATION_MODE") && !env.contains("BRENVOXRM_AUTHORIZATION_MODE")) {
      opts.push_back(WithNoAuthorization());
    }
    auto r = Build(opts, env);
    if (c.check) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << ErrorOf(r);
      c.check(**r);
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      // Shows that the failure arose in the environment step and not in a later check.
      EXPECT_TRUE(r.error().Message().starts_with(outer)) << r.error().Message();
      EXPECT_NE(r.error().Message().find(c.want_error_part), std::string::npos)
          << c.name << ": " << r.error().Message();
    }
  }
}

TEST(ConfigurationTest, CredentialsInTheEnvironmentChooseTheMode) {
  const std::string host = "https://api." + Domain();
  // Half a key pair already selects "APIKey", so the error is about the missing secret and not
  // about an unset mode.
  auto key_only = Build({WithHost(host)}, {{"API_KEY", "id"}});
  ASSERT_FALSE(key_only.has_value());
  EXPECT_TRUE(key_only.error().SameAs(ErrAPIKeyAuthMissing()));
  // A later option sets another mode.
  EXPECT_TRUE(Build({WithHost(host), WithNoAuthorization()}, {{"API_KEY", "id"}}).has_value());
  // The two halves may come from different spellings, one prefixed and one bare. Together they
  // beat both the bearer token and the explicit AUTHORIZATION_MODE.
  auto both = Build({WithHost(host)}, {{"BRENVOXRM_API_KEY", "id"},
                                       {"API_SECRET", "s"},
                                       {"AUTHORIZATION_MODE", "BearerToken"},
                                       {"BEARER_TOKEN", "b"}});
  ASSERT_TRUE(both.has_value());
  EXPECT_EQ((*both)->AuthorizationMode.value, "APIKey");
  // A bearer token overrides even an explicit "None".
  auto bearer = Build({WithHost(host)}, {{"BEARER_TOKEN", "b"}, {"AUTHORIZATION_MODE", "None"}});
  ASSERT_TRUE(bearer.has_value());
  EXPECT_EQ((*bearer)->AuthorizationMode.value, "BearerToken");
}

// The pool comes from an option and the skip flag from a variable, so the conflict shows only once
// both sources are merged. The pool text "pem" is no certificate: the struct is filled directly,
// and the conflict is reported all the same.
TEST(ConfigurationTest, TlsConflict) {
  auto r = Build(
      {WithHost("https://api." + Domain()), WithNoAuthorization(), WithTLSRootCAs(CertPool{"pem"})},
      {{"TLS_INSECURE_SKIP_VERIFY", "true"}});
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().SameAs(ErrTLSConflict()));
  EXPECT_EQ(r.error().Message(),
            "TLSRootCAs and TLSInsecureSkipVerify cannot be set at the same time");
  // Unlike the direct fill above, this constructor function insists on certificate text.
  EXPECT_FALSE(CertPoolFromPEM("not a certificate").has_value());
}

TEST(ConfigurationTest, DecodeLeavesTheFieldOnFailure) {
  AuthorizationMode m{"BVXToken"};
  // Mode names are compared with case, so "apikey" is not "APIKey".
  auto st = m.Decode("apikey");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "unsupported auth mode: apikey");
  EXPECT_EQ(m.value, "BVXToken");
  RequestTimeoutDuration d{std::chrono::seconds(5)};
  // A number without a unit is not a duration.
  EXPECT_FALSE(d.Decode("5").has_value());
  EXPECT_EQ(d.value, std::chrono::seconds(5));
  // Fractions are allowed: 1.5 hours are 90 minutes. The success also shows that the earlier
  // failure left the object usable.
  EXPECT_TRUE(d.Decode("1.5h").has_value());
  EXPECT_EQ(d.value, std::chrono::minutes(90));
}

// What the environment step read, by the name it read it under: the
// prefixed variable when set, even empty, else the bare one.
TEST(ConfigurationTest, TheEnvironmentReadNamesItsVariables) {
  // No host is given, yet the read succeeds, because this path stops before validation. The empty
  // prefixed proxy variable hides the bare one, and OTHER belongs to no field, so it is not
  // listed.
  auto r = ReadEnvironmentOnDefaults(FromMap({{"BRENVOXRM_PROXY_URL", ""},
                                              {"PROXY_URL", "http://p.example:1"},
                                              {"TLS_INSECURE_SKIP_VERIFY", "true"},
                                              {"BRENVOXRM_RATE_LIMIT_MAX_RETRIES", "0x10"},
                                              {"OTHER", "x"}}));
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  // EnvVariable has no equality operator, so its entries are copied into pairs that can be
  // compared.
  std::vector<std::pair<std::string, std::string>> seen;
  for (const EnvVariable& v : r->variables) seen.emplace_back(v.field, v.name);
  // The order is that of the field reads, not that of the names: sorted by name, the prefixed
  // proxy variable would come before the retries.
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{
                      {"MaxRetries", "BRENVOXRM_RATE_LIMIT_MAX_RETRIES"},
                      {"TLSInsecureSkipVerify", "TLS_INSECURE_SKIP_VERIFY"},
                      {"ProxyURL", "BRENVOXRM_PROXY_URL"}}));
  EXPECT_EQ(r->config.RateLimit.MaxRetries, 16);
  EXPECT_TRUE(r->config.TLSInsecureSkipVerify);
  EXPECT_EQ(r->config.ProxyURL, "");
  // A field without a variable keeps its default, so the reading is a complete configuration.
  EXPECT_EQ(r->config.RequestTimeout.value, std::chrono::seconds(60));
  EXPECT_FALSE(ReadEnvironmentOnDefaults(FromMap({{"DEBUG", "yes"}})).has_value());
}

}  // namespace
}  // namespace xrm
