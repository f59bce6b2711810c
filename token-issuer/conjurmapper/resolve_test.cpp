// Resolving logins and variable ids on a compiled Mapper.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "token-issuer/conjurmapper/mapper.h"
#include "token-issuer/conjurmapper/test_logs.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurmapper {
namespace {

using conjurshared::ADAccountConfig;
using conjurshared::ErrCodeConjur;
using conjurshared::FindConjurCode;
using conjurshared::kMappingFailed;
using conjurshared::kMisconfiguredMapping;
using conjurshared::kNoMatchingPattern;
using conjurshared::SaaSAppConfig;
using conjurshared::StaticSecretConfig;

// Defaults that look like templates: they must come back untouched.
constexpr char kDefaults[] =
    "defaults {\n team = \"team-{x}\"\n brenvix_url = \"https://b.example/{x}\"\n "
    "conjur_account = \"acct\"\n}\n";

// Builds mappers from configuration text and checks what logins and variable ids resolve to. Each
// test hands a body to Build, which puts kDefaults in front, parses the text and compiles it.
// Results are then compared as whole structs or by field, and failures go through ExpectFailure,
// which compares both the message and the code. Expected addresses and teams that contain "{x}"
// come from kDefaults and show that defaults are not expanded.
class MapperTest : public ::testing::Test {
 protected:
  // Returns null after recording the failure, so callers must assert the pointer before using it.
  // Both options are switched on for bodies that set hardcoded_response or
  // stub_authorization_response.
  std::shared_ptr<const Mapper> Build(const std::string& body) {
    auto c = ParseConfig(kDefaults + body, "m.hcl",
                         {WithHardcodedSecretsEnabled(), WithStubAuthorizationEnabled()});
    EXPECT_TRUE(c) << c.error().Message();
    if (!c) return nullptr;
    auto m = Mapper::NewMapper(*c, &clock_);
    EXPECT_TRUE(m) << m.error().Message();
    return m ? *m : nullptr;
  }

  // The mapper reads the time through a pointer to this member, so it must outlive every lookup.
  // It stands at 1700000123 seconds, the number repeated in the expected responses.
  FakeClock clock_{TimePoint(std::chrono::seconds(1'700'000'123))};
};

struct Failure {
  std::string message;
  ErrCodeConjur code;
};

// ASSERT_FALSE leaves only this helper, not the calling test, so the remaining cases of a table
// still run. The text in `what` tells which case failed.
template <typename T>
void ExpectFailure(const Result<T>& got, const Failure& want, const std::string& what) {
  ASSERT_FALSE(got) << what;
  EXPECT_EQ(got.error().Message(), want.message) << what;
  EXPECT_EQ(FindConjurCode(got.error()), want.code) << what;
}

// The rule's name is also its workload_connection, so a test can read from the result which rule
// answered. The default identity "{h}" needs a group h in the expression. `extra` is pasted in as
// raw lines just before the closing brace.
std::string IdentityRule(const std::string& name, int priority, const std::string& regexp,
                         const std::string& extra = "", const std::string& identity = "{h}") {
  return " rule \"" + name + "\" {\n priority = " + std::to_string(priority) + "\n regexp = \"" +
         regexp + "\"\n workload_connection = \"" + name +
         "\"\n role_hint = \"r\"\n identity = \"" + identity + "\"\n" + extra + " }\n";
}

// ---- logins

TEST_F(MapperTest, LoginsMeetRulesByServiceAndAccount) {
  // All three rules share one expression, so only service and account can decide between them. The
  // first has no service and therefore takes only requests with an empty ServiceID.
  auto m =
      Build("identities {\n" + IdentityRule("apikey", 1, "^host/(?P<h>.+)$") +
            IdentityRule("jwt", 2, "^host/(?P<h>.+)$", " conjur_service = \"svc\"\n") +
            IdentityRule("other-account", 3, "^host/(?P<h>.+)$", " conjur_account = \"Other\"\n") +
            "}\n");
  ASSERT_TRUE(m);
  const std::pair<ConjurIdentityRequest, std::string> accepted[] = {
      {{"acct", "", "host/a"}, "apikey"},
      {{"acct", "svc", "host/a"}, "jwt"},
      {{"Other", "", "host/a"}, "other-account"},
  };
  for (const auto& [request, rule] : accepted) {
    auto got = m->ResolveConjurIdentity(request);
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(got->WorkloadConnectionName, rule);
  }
  // In all but the last request the expression would match, so the refusal comes from service or
  // account. The last one fits the first rule on both and fails on the expression.
  const ConjurIdentityRequest refused[] = {
      {"acct", "SVC", "host/a"},  // services compare exactly
      {"acct", "other", "host/a"},
      {"other", "", "host/a"},  // accounts compare exactly
      {"ACCT", "", "host/a"},
      {"Other", "svc", "host/a"},  // the JWT rule takes only the default account
      {"acct", "", "user/a"},
  };
  for (const ConjurIdentityRequest& r : refused) {
    ExpectFailure(m->ResolveConjurIdentity(r),
                  {"no matching pattern found: no identities.rule matched for host identifier \"" +
                       r.Login + "\"",
                   kNoMatchingPattern},
                  r.Account + "/" + r.ServiceID);
  }
}

TEST_F(MapperTest, LoginsFillTheTemplatesOfTheFirstAcceptingRule) {
  // The closing $ rules out "host/x" and "x/web", so the search in "host/x/web/prod" settles on
  // "web/prod" with app = web and env = prod. The identity template mixes real references with
  // braces that are plain text: only {app} inside {{app}} is replaced, while "{ }", "{-}", "{}"
  // and the unclosed "{app" stay.
  auto m = Build(
      "identities {\n"
      " rule \"full\" {\n priority = 1\n regexp = \"(?P<app>[a-z]+)/(?P<env>[a-z]+)$\"\n "
      "brenvix_url = \"https://{env}.example.com\"\n team = \"t-{env}\"\n workload_connection = "
      "\"wc-{app}\"\n role_hint = \"{env}:{app}\"\n identity = \"{ } {-} {} {{app}} {app\"\n "
      "stub_authorization_response = true\n }\n" +
      IdentityRule("later", 2, "(?P<h>.+)") + "}\n");
  ASSERT_TRUE(m);
  // Unanchored: the expression may match anywhere inside the login.
  auto got = m->ResolveConjurIdentity({"acct", "", "host/x/web/prod"});
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, (ResolvedConjurIdentity{"https://prod.example.com", "t-prod", "wc-web",
                                          "prod:web", "{ } {-} {} {web} {app", true}));

  // A rule without address and team takes the defaults as written.
  auto defaults = m->ResolveConjurIdentity({"acct", "", "host/X"});
  ASSERT_TRUE(defaults) << defaults.error().Message();
  // The capital X does not fit [a-z]+, so "full" refuses the login and "later" answers with the
  // whole login as h.
  EXPECT_EQ(*defaults, (ResolvedConjurIdentity{"https://b.example/{x}", "team-{x}", "later", "r",
                                               "host/X", false}));
}

// The first letter of each login picks the rule, and "fallback" would accept all of them. An error
// instead of a fallback result therefore shows that the search stopped at the first match.
TEST_F(MapperTest, LoginFailuresComeFromTheFirstAcceptingRule) {
  auto m = Build(
      "identities {\n" +
      IdentityRule("mapped", 1, "^(?P<h>m.*)$",
                   " mapping \"h\" {\n entry {\n key = \"m1\"\n value = \"one\"\n }\n }\n") +
      IdentityRule("optional", 2, "^o(?P<b>b)?(?P<a>a)?(?P<h>.*)$") +
      IdentityRule("allowed", 3, "^p(?P<b>b)?(?P<h>.*)$", " allow_empty = [\"b\"]\n", "[{b}|{h}]") +
      IdentityRule("undefined", 4, "^u(?P<h>.*)$", "", "{x}-{h}-{x}") +
      " rule \"bad-host\" {\n priority = 5\n regexp = \"^x(?P<h>.*)$\"\n brenvix_url = "
      "\"https://{zone}\"\n workload_connection = \"w\"\n role_hint = \"r\"\n identity = \"i\"\n "
      "}\n" +
      IdentityRule("fallback", 9, "(?P<h>.+)") + "}\n");
  ASSERT_TRUE(m);

  // The entry's key equals the captured "m1", so the identity template sees "one" in its place.
  EXPECT_EQ(m->ResolveConjurIdentity({"acct", "", "m1"})->Identity, "one");
  // The mapping fails: the next rule, which also accepts, is not tried.
  ExpectFailure(m->ResolveConjurIdentity({"acct", "", "m2"}),
                {"identities.rule \"mapped\": mapping \"h\": no match for value \"m2\" and "
                 "default is fail: mapping failed",
                 kMappingFailed},
                "mapping");
  // In "oz" neither optional group takes part and h is "z". The message lists the names in sorted
  // order, a before b, although the expression declares b first.
  ExpectFailure(m->ResolveConjurIdentity({"acct", "", "oz"}),
                {"identities.rule \"optional\": empty capture(s) a, b (add to allow_empty to "
                 "permit): misconfigured mapping",
                 kMisconfiguredMapping},
                "empty");
  // Here a matches and nothing is left for h. A group that matched empty text is reported just
  // like b, which took no part.
  ExpectFailure(m->ResolveConjurIdentity({"acct", "", "oa"}),
                {"identities.rule \"optional\": empty capture(s) b, h (add to allow_empty to "
                 "permit): misconfigured mapping",
                 kMisconfiguredMapping},
                "empty h");
  // The group b is missing again, but allow_empty names it, so it expands to nothing: "[{b}|{h}]"
  // gives "[|z]".
  auto allowed = m->ResolveConjurIdentity({"acct", "", "pz"});
  ASSERT_TRUE(allowed) << allowed.error().Message();
  EXPECT_EQ(allowed->Identity, "[|z]");
  // Each undefined reference is listed, so a name used twice in the template appears twice. The
  // known {h} between them is left out.
  ExpectFailure(m->ResolveConjurIdentity({"acct", "", "uz"}),
                {"identities.rule \"undefined\": expanding identity: undefined capture(s) "
                 "referenced in template \"{x}-{h}-{x}\": x, x: misconfigured mapping",
                 kMisconfiguredMapping},
                "undefined");
  // The login passes the empty check with h = "z", and the rule fails only when its address
  // template asks for a group the expression lacks.
  ExpectFailure(m->ResolveConjurIdentity({"acct", "", "xz"}),
                {"identities.rule \"bad-host\": expanding brenvix_url: undefined capture(s) "
                 "referenced in template \"https://{zone}\": zone: misconfigured mapping",
                 kMisconfiguredMapping},
                "host");
}

// The mapping has a default and no entries, so it can fill any value that reaches it. The empty
// login shows that an empty capture never gets that far.
TEST_F(MapperTest, EmptyCapturesAreCheckedBeforeMappings) {
  auto m = Build(
      "identities {\n" +
      IdentityRule("r", 1, "^(?P<h>x?)$", " mapping \"h\" {\n default = \"filled\"\n }\n") + "}\n");
  ASSERT_TRUE(m);
  // The captured "x" has no entry of its own and takes the default.
  EXPECT_EQ(m->ResolveConjurIdentity({"acct", "", "x"})->Identity, "filled");
  // The expression also matches empty text. That counts as a match, so the rule is chosen and then
  // fails the empty check, rather than the login being reported as unmatched.
  ExpectFailure(m->ResolveConjurIdentity({"acct", "", ""}),
                {"identities.rule \"r\": empty capture(s) h (add to allow_empty to permit): "
                 "misconfigured mapping",
                 kMisconfiguredMapping},
                "empty");
}

// Text the caller chose may name a host, never reshape the address; text
// that a mapping took from the file goes in as written.
TEST_F(MapperTest, CallerTextIsEscapedInAddresses) {
  // The mapping on env turns "prod" into a full address from the file and passes other values
  // through, while region has no mapping. One template thus mixes text from the file with text
  // from the caller.
  auto m = Build(
      "identities {\n rule \"r\" {\n priority = 1\n regexp = "
      "\"^host/(?P<region>[^/]+)/(?P<env>[^/]+)/"
      "(?P<h>.+)$\"\n brenvix_url = \"{env}/v1?r={region}\"\n workload_connection = "
      "\"w-{region}\"\n "
      "role_hint = \"r\"\n identity = \"{h}\"\n mapping \"env\" {\n default = \"passthrough\"\n "
      "entry {\n key = \"prod\"\n value = \"https://prod.example.com:8443\"\n }\n }\n }\n}\n");
  ASSERT_TRUE(m);
  auto got = m->ResolveConjurIdentity({"acct", "", "host/eu#x@evil/prod/a b"});
  ASSERT_TRUE(got) << got.error().Message();
  // The mapped part keeps its "://" and port. The caller's region "eu#x@evil" is escaped to
  // "eu%23x%40evil", so it can neither start a fragment nor mark a user part.
  EXPECT_EQ(got->BrenvixURL, "https://prod.example.com:8443/v1?r=eu%23x%40evil");
  EXPECT_EQ(got->WorkloadConnectionName, "w-eu#x@evil");  // only the address is escaped
  EXPECT_EQ(got->Identity, "a b");

  // A value the caller passed through a mapping is still the caller's.
  auto passed = m->ResolveConjurIdentity({"acct", "", "host/eu/a.example?x/a"});
  ASSERT_TRUE(passed) << passed.error().Message();
  // The caller's env "a.example?x" has no entry and passes through unchanged. Its question mark
  // becomes %3F, and the query still begins at the template's own "?".
  EXPECT_EQ(passed->BrenvixURL, "a.example%3Fx/v1?r=eu");
}

// ---- variables

constexpr char kSecrets[] = R"hcl(
secrets {
  override "exact" {
    conjur_path = "db/password"
    type = "static_secret"
    resource_group = "{rg}"
    project = "p"
    secret_name = "s"
    brenvix_url = "https://o.example"
    team = "o-team"
  }
  override "fixed" {
    conjur_path = "fixed"
    type = "saas_app"
    app_instance = "i"
    username = "u"
    hardcoded_response = "at {now}"
  }
  override "fixed-bad" {
    conjur_path = "fixed-bad"
    type = "saas_app"
    app_instance = "i"
    username = "u"
    hardcoded_response = "{now}{user}"
  }
  rule "catch-db" {
    priority = 50
    regexp = "^db/(?P<name>.+)$"
    type = "saas_app"
    app_instance = "db"
    username = "{name}"
  }
  rule "static" {
    priority = 10
    regexp = "^s/(?P<project>[^/]+)/(?P<name>[^/#]+)(?:#(?P<attribute>\\w*))?$"
    type = "static_secret"
    resource_group = "rg"
    project = "{project}"
    folder = "/f/{project}"
    secret_name = "{name}"
    allow_empty = ["attribute"]
  }
  rule "ad" {
    priority = 20
    regexp = "^ad/(?P<domain>[^/]+)/(?P<now>[^/]+)$"
    type = "ad_account"
    team = "{domain}-team"
    domain_name = "{domain}"
    account_name = "{now}"
    hardcoded_response = "{domain}:{now}"
  }
  rule "ad-bad" {
    priority = 21
    regexp = "^adx/(?P<domain>[^/]+)$"
    type = "ad_account"
    domain_name = "{domain}{realm}"
    account_name = "{missing}"
  }
  rule "host-bad" {
    priority = 22
    regexp = "^hx/(?P<domain>[^/]+)$"
    brenvix_url = "https://{zone}"
    type = "ad_account"
    domain_name = "{domain}"
    account_name = "a"
  }
  rule "team-bad" {
    priority = 23
    regexp = "^tx/(?P<domain>[^/]+)$"
    team = "{squad}"
    type = "ad_account"
    domain_name = "{domain}"
    account_name = "a"
  }
  rule "saas" {
    priority = 30
    regexp = "saas/(?P<region>[^/]+)/(?P<app>[^/]+)/(?P<user>[^/]*)"
    brenvix_url = "https://{region}.example.com"
    type = "saas_app"
    app_instance = "{app}"
    username = "{user}"
    mapping "app" {
      entry {
        key = "/^gh$/"
        value = "GitHub"
      }
    }
  }
}
)hcl";

// Covers the three target types, overrides before rules, defaults, mappings and the clock, all on
// the one kSecrets configuration.
TEST_F(MapperTest, VariablesResolveToTheirTargets) {
  auto m = Build(kSecrets);
  ASSERT_TRUE(m);
  // Only the id varies between these calls. Account and kind are fixed, and no version is given.
  auto get = [&](const std::string& id) {
    return m->Resolve({"acct", "variable", id, std::nullopt});
  };

  // The override answers though a rule fits too; its values are taken as written.
  auto exact = get("db/password");
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->Type, "static_secret");
  // "{rg}" stays as text because an override is not a template. The folder it leaves out comes
  // back empty, and the attribute is the default "password".
  EXPECT_EQ(exact->StaticSecret,
            (StaticSecretConfig{"https://o.example", "o-team", "{rg}", "p", "", "s", "password"}));
  // Only the target that fits the type is set. The response and the version are also absent, since
  // neither was asked for.
  EXPECT_FALSE(exact->ADAccount || exact->SaaSApp || exact->HardcodedResponse || exact->Version);
  // This id misses the override and reaches "catch-db", whose expression would have matched
  // "db/password" as well.
  EXPECT_EQ(get("db/other")->SaaSApp->Username, "other");

  // A group named "attribute" picks the member; without it, "password".
  EXPECT_EQ(get("s/proj/name#user")->StaticSecret,
            (StaticSecretConfig{"https://b.example/{x}", "team-{x}", "rg", "proj", "/f/proj",
                                "name", "user"}));
  EXPECT_EQ(get("s/proj/name#")->StaticSecret->AttributeName, "");  // present, though empty
  // The rule declares the group, so when the "#" part is missing "attribute" is still in the map
  // with an empty value, and "password" does not step in. The rule's allow_empty lets that empty
  // value through.
  EXPECT_EQ(get("s/proj/name")->StaticSecret->AttributeName, "");

  auto ad = get("ad/corp/jdoe");
  ASSERT_TRUE(ad) << ad.error().Message();
  // The account name comes from the group that happens to be called "now", here "jdoe". The team
  // is the rule's own template, while the address falls back to the default.
  EXPECT_EQ(ad->ADAccount, (ADAccountConfig{"https://b.example/{x}", "corp-team", "corp", "jdoe"}));
  EXPECT_FALSE(ad->StaticSecret || ad->SaaSApp);
  // Targets saw the group "now"; the response sees the clock.
  EXPECT_EQ(ad->HardcodedResponse, "corp:1700000123");

  auto saas = get("x/saas/eu/gh/bot/y");
  ASSERT_TRUE(saas) << saas.error().Message();
  // The expression has no anchors, so the leading "x/" and trailing "/y" are ignored. The mapping
  // key between slashes works as an expression and turns "gh" into "GitHub".
  EXPECT_EQ(saas->SaaSApp, (SaaSAppConfig{"https://eu.example.com", "team-{x}", "GitHub", "bot"}));

  auto fixed = get("fixed");
  ASSERT_TRUE(fixed) << fixed.error().Message();
  EXPECT_EQ(fixed->HardcodedResponse, "at 1700000123");
  // An override without address and team takes the defaults, and their braces survive here too.
  EXPECT_EQ(fixed->SaaSApp, (SaaSAppConfig{"https://b.example/{x}", "team-{x}", "i", "u"}));

  // Account and kind change nothing.
  EXPECT_EQ(*m->Resolve({"", "host", "db/other", std::nullopt}), *get("db/other"));
}

// The first two ids match nothing and are reported by path. The others are matched first, so their
// messages name the override or rule, then the setting or step that failed.
TEST_F(MapperTest, VariableFailuresNameTheirPlace) {
  auto m = Build(kSecrets);
  ASSERT_TRUE(m);
  // "adx/corp" has undefined names in both domain_name and account_name, and only the first is
  // reported. "saas/eu/gh/" fails on its empty user before the mapping is consulted.
  // "saas/eu/jira/bot" passes that check and fails in the mapping, which gives it a different
  // code.
  const std::pair<std::string, Failure> cases[] = {
      {"nothing", {"path \"nothing\": no matching pattern found", kNoMatchingPattern}},
      {"DB/password", {"path \"DB/password\": no matching pattern found", kNoMatchingPattern}},
      {"fixed-bad",
       {"secrets.override \"fixed-bad\": hardcoded_response: undefined capture(s) referenced in "
        "template \"{now}{user}\": user: misconfigured mapping",
        kMisconfiguredMapping}},
      {"adx/corp",
       {"secrets.rule \"ad-bad\": domain_name: undefined capture(s) referenced in template "
        "\"{domain}{realm}\": realm: misconfigured mapping",
        kMisconfiguredMapping}},
      {"hx/corp",
       {"secrets.rule \"host-bad\": expanding brenvix_url: undefined capture(s) referenced in "
        "template \"https://{zone}\": zone: misconfigured mapping",
        kMisconfiguredMapping}},
      {"tx/corp",
       {"secrets.rule \"team-bad\": expanding team: undefined capture(s) referenced in template "
        "\"{squad}\": squad: misconfigured mapping",
        kMisconfiguredMapping}},
      {"saas/eu/gh/",
       {"secrets.rule \"saas\": empty capture(s) user (add to allow_empty to permit): "
        "misconfigured mapping",
        kMisconfiguredMapping}},
      {"saas/eu/jira/bot",
       {"secrets.rule \"saas\": mapping \"app\": no match for value \"jira\" and default is "
        "fail: mapping failed",
        kMappingFailed}},
  };
  for (const auto& [id, want] : cases) {
    ExpectFailure(m->Resolve({"acct", "variable", id, std::nullopt}), want, id);
  }
}

// A version changes nothing but the Version field and the log, so the same id is resolved with and
// without one and the results are compared.
TEST_F(MapperTest, VersionsAreCarriedAndReportedAsUnsupported) {
  testing::CapturedLogs logs;  // before the mapper takes its logger
  auto m = Build(kSecrets);
  ASSERT_TRUE(m);
  auto with = m->Resolve({"acct", "variable", "db/password", 7});
  auto without = m->Resolve({"acct", "variable", "db/password", std::nullopt});
  ASSERT_TRUE(with && without);
  EXPECT_EQ(with->Version, 7);
  // With the version cleared, the two results must be equal in every field that takes part in the
  // comparison.
  with->Version.reset();
  EXPECT_EQ(*with, *without);

  auto warned = logs.With("version parameter isn't supported (yet)");
  // Two lookups ran but only the one with a version may warn, so exactly one record is expected.
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].level, logging::Level::kWarn);
  EXPECT_EQ(warned[0].Get("identifier"), "db/password");
  EXPECT_EQ(warned[0].Get("version"), "7");
  EXPECT_EQ(warned[0].Get("component"), "mapper");
}

// Checks that ids are trimmed, blank ones skipped, equal ones merged, and that a single failing id
// fails the batch.
TEST_F(MapperTest, BatchesTrimSkipAndFailWhole) {
  auto m = Build(kSecrets);
  ASSERT_TRUE(m);
  // Blank covers more than ASCII: the last entry is a no-break space followed by an ideographic
  // space. A batch with nothing left in it succeeds with an empty map.
  auto blanks = m->ResolveMulti({"", " ", "\t\n", "\u00a0\u3000"});
  ASSERT_TRUE(blanks) << blanks.error().Message();
  EXPECT_TRUE(blanks->empty());
  // An overlong encoding of a blank is no blank.
  ExpectFailure(
      m->ResolveMulti({"\xC0\xA0"}),
      {"resolving variable \"\\xc0\\xa0\": path \"\\xc0\\xa0\": no matching pattern found",
       kNoMatchingPattern},
      "overlong");

  auto batch = m->ResolveMulti({" db/password\n", "db/password", "\u2003db/x"});
  ASSERT_TRUE(batch) << batch.error().Message();
  // Three inputs give two entries, because the first two are the same id once trimmed. The third
  // loses its leading em space and is stored as "db/x".
  ASSERT_EQ(batch->size(), 2u);
  EXPECT_EQ(batch->at("db/password").StaticSecret->ProjectName, "p");
  // Batch requests are built without a version, so none appears in the results.
  EXPECT_FALSE(batch->at("db/password").Version);
  EXPECT_EQ(batch->at("db/x").SaaSApp->Username, "x");

  // The batch route passes whole ids: an override of the bare identifier
  // and an anchored rule do not meet "account:kind:identifier".
  ExpectFailure(m->ResolveMulti({"db/password", " acct:variable:s/p/n "}),
                {"resolving variable \"acct:variable:s/p/n\": path \"acct:variable:s/p/n\": no "
                 "matching pattern found",
                 kNoMatchingPattern},
                "batch");
  // An unanchored rule meets both forms.
  auto prefixed = m->ResolveMulti({"acct:variable:saas/eu/gh/u"});
  ASSERT_TRUE(prefixed) << prefixed.error().Message();
  // The key keeps the whole id with its prefix, although the rule matched only the "saas/eu/gh/u"
  // part.
  EXPECT_EQ(prefixed->at("acct:variable:saas/eu/gh/u").SaaSApp->Username, "u");
}

// Shares one mapper between four threads that each resolve 200 variables and 200 logins, to show
// that lookups do not disturb one another.
TEST_F(MapperTest, ResolvesConcurrentlyOnOneMapper) {
  testing::CapturedLogs logs;  // keeps the debug lines off the output
  auto m = Build(kSecrets + std::string("identities {\n") +
                 IdentityRule("r", 1, "^host/(?P<h>.+)$") + "}\n");
  ASSERT_TRUE(m);
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it after the thread has started. The rest is
    // captured by reference, which holds because the threads are joined before those variables go
    // away.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        // The number differs for every thread and step, running from 0 to 199 in the first thread
        // and from 3000 to 3199 in the last. A capture leaking from one lookup into another would
        // show up as a wrong name.
        std::string n = std::to_string(t * 1000 + i);
        auto s = m->Resolve({"", "", "saas/eu/gh/u" + n, std::nullopt});
        auto l = m->ResolveConjurIdentity({"acct", "", "host/" + n});
        // Failures are counted in an atomic since several threads may add at once. Both results
        // are tested before they are read.
        if (!s || s->SaaSApp->Username != "u" + n || !l || l->Identity != n) ++failures;
      }
    });
  }
  // All threads must finish before the count is read, or late failures would be missed.
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace brenvix::conjurmapper
