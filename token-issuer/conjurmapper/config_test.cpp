// Decoding and validating the mapping file: what a file may hold, and the
// exact words of every refusal.
#include "token-issuer/conjurmapper/config.h"

#include <gtest/gtest.h>

#include <string>

#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurmapper {
namespace {

// Small HCL texts go through ParseConfig, and the tests compare either the decoded records or the
// exact refusal with what is expected. Texts that need a sound start are built by putting a body
// after kDefaults, which passes validation by itself and supplies an account for identity rules.
// The decoding tests cover the shape of the file, the validation tests the meaning of values that
// already decoded, and a text with several faults shows which check runs first. The last test goes
// through LoadConfig and real paths instead. No state passes between tests, so they can run in any
// order.
constexpr char kDefaults[] = R"hcl(
defaults {
  team = "t"
  brenvix_url = "https://b.example.com"
  conjur_account = "acct"
}
)hcl";

// Folds a result into text: an accepted file gives the empty string, a refused one its whole
// message. Comparing with "" therefore checks acceptance and also prints the reason when the
// comparison fails.
std::string ParseError(const std::string& text, const std::vector<ParseOption>& options = {}) {
  auto c = ParseConfig(text, "m.hcl", options);
  return c ? "" : c.error().Message();
}

// Both options are passed because the text holds a hardcoded_response and a
// stub_authorization_response of true, and validation refuses either one without its option. The
// names r2 and r1 stand in reverse alphabetical order on purpose of the check below: sorting by
// name would swap them. The two overrides share one conjur_path, which is accepted.
TEST(ConfigDecode, FillsEveryBlockKindInFileOrder) {
  auto c = ParseConfig(std::string(kDefaults) + R"hcl(
secrets {
  override "o1" {
    conjur_path = "a/b"
    type = "ad_account"
    domain_name = "d"
    account_name = "{not_a_template}"
    hardcoded_response = <<EOT
line {now}
EOT
  }
  override "o2" {
    conjur_path = "a/b"
    type = "saas_app"
    app_instance = "i"
    username = "u"
  }
  rule "r2" {
    priority = -3
    regexp = "(?P<x>.*)"
    type = "static_secret"
    resource_group = "rg"
    project = "p"
    secret_name = "s"
    allow_empty = ["x"]
    mapping "x" {
      default = "passthrough"
      entry {
        key = "/^a$/"
        value = "$$1"
      }
      entry {
        key = "b"
        value = "c"
      }
    }
    mapping "y" {}
  }
  rule "r1" {
    priority = 9007199254740993
    regexp = "."
    type = "saas_app"
    app_instance = "i"
    username = "u"
  }
}
identities {
  rule "i1" {
    priority = 1
    conjur_service = "svc"
    regexp = "^host/(?P<h>.+)$"
    workload_connection = "wc"
    role_hint = "rh"
    identity = "id"
    stub_authorization_response = true
  }
}
)hcl",
                       "m.hcl", {WithHardcodedSecretsEnabled(), WithStubAuthorizationEnabled()});
  // Fatal, because the lines below dereference the result. The streamed message is evaluated only
  // when the assertion fails, so error() is not called on a success.
  ASSERT_TRUE(c) << c.error().Message();
  ASSERT_TRUE(c->Defaults);
  EXPECT_EQ(c->Defaults->ConjurAccount, "acct");
  ASSERT_TRUE(c->Secrets);
  // The size is asserted before indexing, so a short vector ends the test instead of reading past
  // its end.
  ASSERT_EQ(c->Secrets->Overrides.size(), 2u);
  const OverrideBlock& o = c->Secrets->Overrides[0];
  EXPECT_EQ(o.Name, "o1");
  EXPECT_EQ(o.AccountName, "{not_a_template}");  // braces without a dollar are plain text
  // The heredoc value keeps the newline that ends its last line, hence the trailing \n. The
  // closing EOT marker is not part of the value.
  EXPECT_EQ(o.HardcodedResponse, "line {now}\n");
  // An absent optional attribute and one written as "" look the same in the record, so later code
  // can test only for emptiness.
  EXPECT_EQ(o.Team, "");  // absent optional text
  EXPECT_EQ(c->Secrets->Overrides[1].Name, "o2");

  ASSERT_EQ(c->Secrets->Rules.size(), 2u);
  const SecretRuleBlock& r = c->Secrets->Rules[0];
  EXPECT_EQ(r.Name, "r2");
  // Priorities are signed; a negative one passes both decoding and validation.
  EXPECT_EQ(r.Priority, -3);
  EXPECT_EQ(r.AllowEmpty, std::vector<std::string>{"x"});
  ASSERT_EQ(r.Mappings.size(), 2u);
  EXPECT_EQ(r.Mappings[0].Name, "x");
  EXPECT_EQ(r.Mappings[0].Default, "passthrough");
  ASSERT_EQ(r.Mappings[0].Entries.size(), 2u);
  EXPECT_EQ(r.Mappings[0].Entries[0].Key, "/^a$/");
  // HCL gives a dollar special meaning only before an opening brace, so "$$1" reaches the record
  // with both dollars. Whatever the replacement syntax makes of them happens after parsing.
  EXPECT_EQ(r.Mappings[0].Entries[0].Value, "$$1");
  // The regexp of this rule has no group called y, and the block is empty, yet ParseConfig accepts
  // it. Unlike allow_empty, mapping names are not checked against the groups at this stage.
  EXPECT_EQ(r.Mappings[1].Name, "y");
  EXPECT_TRUE(r.Mappings[1].Entries.empty());
  // This is 2^53 + 1, the first whole number a double cannot hold. Decoding by way of a double
  // would round it to 9007199254740992 and fail here, so the number must stay exact until it
  // becomes an int64.
  EXPECT_EQ(c->Secrets->Rules[1].Priority, 9007199254740993);  // a whole 64-bit number

  ASSERT_TRUE(c->Identities);
  ASSERT_EQ(c->Identities->Rules.size(), 1u);
  const ConjurIdentityRuleBlock& i = c->Identities->Rules[0];
  EXPECT_EQ(i.ConjurService, "svc");
  // The defaults block sets "acct", but parsing does not copy it into the rule. Code that reads
  // the rule has to apply the fallback itself.
  EXPECT_EQ(i.ConjurAccount, "");
  EXPECT_TRUE(i.StubAuthorizationResponse);
  EXPECT_TRUE(i.AllowEmpty.empty());
}

// Blocks the file leaves out stay as unset optionals, so a reader of Config must test Secrets and
// Identities before dereferencing them. Defaults is different: validation refuses a file without
// it.
TEST(ConfigDecode, OnlyDefaultsIsAFile) {
  auto c = ParseConfig(kDefaults, "m.hcl");
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE(c->Secrets);
  EXPECT_FALSE(c->Identities);
  EXPECT_EQ(c->Defaults->Team, "t");
}

// The HCL layer words its own diagnostics; the file's errors put the step
// and the file name before them and carry no Conjur code.
TEST(ConfigDecode, RefusesWhatTheFileDoesNotDeclare) {
  // A std::string copy, so that d + "..." concatenates; adding a literal to the char array itself
  // would not compile.
  const std::string d = kDefaults;
  // The prefix tells the two early steps apart. "parsing" means the text is not well-formed HCL,
  // while "decoding" means it is well formed but does not fit the declared blocks and attributes.
  struct Case {
    std::string text;
    std::string prefix;
    std::string summary;  // the HCL layer's own words for the problem
  };
  // Each text has one fault for the HCL layer to find. Leaving team out altogether fails here,
  // while team = "" decodes and is refused only by validation. Attributes are evaluated with no
  // variables and no functions, so both ${var.x} and upper("x") are refused. A priority must be a
  // whole number: "ten" does not convert and 1.5 has a fraction. The last two texts break the
  // grammar, by a missing closing brace and by two arguments on one line, and so carry the
  // "parsing" prefix.
  const Case cases[] = {
      {"defaults {\n brenvix_url = \"https://x\"\n}\n",
       "decoding m.hcl: ", "Missing required argument"},
      {d + "extra = 1\n", "decoding m.hcl: ", "Unsupported argument"},
      {d + "variables {}\n", "decoding m.hcl: ", "Unsupported block type"},
      {d + d, "decoding m.hcl: ", "Duplicate defaults block"},
      {"defaults \"x\" {\n team = \"t\"\n brenvix_url = \"https://x\"\n}\n",
       "decoding m.hcl: ", "Extraneous label for defaults"},
      {d + "secrets {\n rule {\n priority = 1\n regexp = \"a\"\n type = \"saas_app\"\n }\n}\n",
       "decoding m.hcl: ", "Missing name for rule"},
      {d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"a\"\n type = \"saas_app\"\n "
           "mapping \"m\" {\n entry \"e\" {\n key = \"k\"\n value = \"v\"\n }\n }\n }\n}\n",
       "decoding m.hcl: ", "Extraneous label for entry"},
      {d + "secrets {\n override \"o\" {\n conjur_path = \"${var.x}\"\n type = \"saas_app\"\n "
           "}\n}\n",
       "decoding m.hcl: ", "Variables not allowed"},
      {d + "secrets {\n override \"o\" {\n conjur_path = upper(\"x\")\n type = \"saas_app\"\n "
           "}\n}\n",
       "decoding m.hcl: ", "Function calls not allowed"},
      {d + "identities {\n rule \"r\" {\n priority = \"ten\"\n regexp = \"a\"\n "
           "workload_connection = \"w\"\n role_hint = \"r\"\n identity = \"i\"\n }\n}\n",
       "decoding m.hcl: ", "Unsuitable value type"},
      {d + "identities {\n rule \"r\" {\n priority = 1.5\n regexp = \"a\"\n "
           "workload_connection = \"w\"\n role_hint = \"r\"\n identity = \"i\"\n }\n}\n",
       "decoding m.hcl: ", "Unsuitable value type"},
      {d + "identities {\n rule \"r\" {\n priority = 1\n regexp = \"a\"\n "
           "workload_connection = \"w\"\n role_hint = \"r\"\n identity = \"i\"\n "
           "allow_empty = \"a\"\n }\n}\n",
       "decoding m.hcl: ", "Unsuitable value type"},
      {"defaults {\n team = \"t\"\n", "parsing m.hcl: ", "Unclosed configuration block"},
      {"defaults {\n team = \"t\" brenvix_url = \"x\"\n}\n",
       "parsing m.hcl: ", "Missing newline after argument"},
  };
  for (const Case& c : cases) {
    auto got = ParseConfig(c.text, "m.hcl");
    ASSERT_FALSE(got) << c.text;
    const std::string& m = got.error().Message();
    // The file name appears twice, as in "decoding m.hcl: m.hcl:", first from the step and then
    // from the position in the HCL diagnostic. Only this start and the summary are compared, which
    // leaves line numbers and detail text free to change.
    EXPECT_TRUE(m.starts_with(c.prefix + "m.hcl:")) << m;
    EXPECT_NE(m.find(c.summary), std::string::npos) << m;
    EXPECT_FALSE(conjurshared::FindConjurCode(got.error())) << c.text;
  }
}

// The body is handed to ParseConfig exactly as it stands; nothing is put before it in the loop. A
// case that needs the usual defaults must therefore start with d itself.
struct ValidationCase {
  std::string body;  // after the defaults block, or the whole file when it has its own
  std::string message;
};

// Validation stops at its first failure and returns one message, not a list. Many texts carry a
// second or third fault that a later check would report, so moving a check changes the expected
// message. When adding a check, put its case beside the neighbours it must come before and after.
TEST(ConfigValidate, ReportsTheFirstFailureInOrder) {
  const std::string d = kDefaults;
  // Valid defaults without conjur_account, so an identity rule that sets none has nothing to fall
  // back on.
  const std::string no_account = "defaults {\n team = \"t\"\n brenvix_url = \"https://b\"\n}\n";
  // Builds an identity rule that is valid under d, with room for one more attribute before the
  // closing braces. The extra text must be empty or whole lines ending in a newline, or the brace
  // would land on the argument's line. The regexp "^h" has no groups, which is why allow_empty =
  // ["h"] is refused below even though the letter occurs in it.
  auto ident = [](std::string extra) {
    return "identities {\n rule \"i\" {\n priority = 1\n regexp = \"^h\"\n workload_connection = "
           "\"w\"\n role_hint = \"r\"\n identity = \"id\"\n" +
           extra + " }\n}\n";
  };
  // For a secrets rule the cases pin this order: regexp present, hardcoded_response permitted,
  // known type, unique priority, regexp compiles, allow_empty names, then the fields the type
  // needs. For example, regexp "(" with type "x" reports the type, while "(" with saas_app and no
  // fields reports the regexp. Type names are case-sensitive, so "Static_Secret" fails. The
  // address "b.example.com" parses as a URL with no scheme, so its message has two spaces where
  // the scheme would stand.
  const ValidationCase cases[] = {
      {"", "validating m.hcl: defaults block is required"},
      {"defaults {\n team = \"\"\n brenvix_url = \"https://b\"\n}\n",
       "validating m.hcl: defaults.team is required"},
      {"defaults {\n team = \"t\"\n brenvix_url = \"\"\n}\n",
       "validating m.hcl: defaults.brenvix_url is required"},
      {"defaults {\n team = \"t\"\n brenvix_url = \"https://b:x\"\n}\n",
       "validating m.hcl: defaults.brenvix_url is not a valid URL: parse \"https://b:x\": invalid "
       "port \":x\" after host"},
      {"defaults {\n team = \"t\"\n brenvix_url = \"ftp://b\"\n}\n",
       "validating m.hcl: defaults.brenvix_url is not a valid URL scheme: ftp - must be http or "
       "https"},
      {"defaults {\n team = \"t\"\n brenvix_url = \"b.example.com\"\n}\n",
       "validating m.hcl: defaults.brenvix_url is not a valid URL scheme:  - must be http or "
       "https"},
      // overrides
      {d + "secrets {\n override \"o\" {\n conjur_path = \"\"\n type = \"x\"\n }\n}\n",
       "validating m.hcl: secrets.override \"o\": conjur_path is required"},
      {d + "secrets {\n override \"o\" {\n conjur_path = \"p\"\n type = \"x\"\n "
           "hardcoded_response = \"h\"\n }\n}\n",
       "validating m.hcl: secrets.override \"o\": hardcoded_response requires "
       "security.enable_hardcoded_secrets = true"},
      {d + "secrets {\n override \"o\" {\n conjur_path = \"p\"\n type = \"Static_Secret\"\n "
           "}\n}\n",
       "validating m.hcl: secrets.override \"o\": invalid type \"Static_Secret\" (must be "
       "static_secret, ad_account, or saas_app)"},
      {d + "secrets {\n override \"o\" {\n conjur_path = \"p\"\n type = \"ad_account\"\n "
           "domain_name = \"d\"\n }\n}\n",
       "validating m.hcl: secrets.override \"o\": ad_account requires domain_name and "
       "account_name"},
      {d + "secrets {\n override \"o\" {\n conjur_path = \"p\"\n type = \"static_secret\"\n "
           "resource_group = \"g\"\n project = \"p\"\n folder = \"f\"\n }\n}\n",
       "validating m.hcl: secrets.override \"o\": static_secret requires resource_group, project, "
       "and secret_name"},
      {d + "secrets {\n override \"o\" {\n conjur_path = \"p\"\n type = \"saas_app\"\n "
           "app_instance = \"a\"\n username = \"u\"\n account_name = \"x\"\n }\n}\n",
       "validating m.hcl: secrets.override \"o\": account_name is not valid for saas_app; use "
       "username"},
      {d + "secrets {\n override \"o\" {\n conjur_path = \"p\"\n type = \"saas_app\"\n "
           "app_instance = \"a\"\n }\n}\n",
       "validating m.hcl: secrets.override \"o\": saas_app requires app_instance and username"},
      // secrets rules
      {d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"\"\n type = \"x\"\n }\n}\n",
       "validating m.hcl: secrets.rule \"r\": regexp is required"},
      {d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"(\"\n type = \"x\"\n "
           "hardcoded_response = \"h\"\n }\n}\n",
       "validating m.hcl: secrets.rule \"r\": hardcoded_response requires "
       "security.enable_hardcoded_secrets = true"},
      {d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"(\"\n type = \"x\"\n }\n}\n",
       "validating m.hcl: secrets.rule \"r\": invalid type \"x\" (must be static_secret, "
       "ad_account, or saas_app)"},
      {d + "secrets {\n rule \"a\" {\n priority = 10\n regexp = \"a\"\n type = \"saas_app\"\n "
           "app_instance = \"i\"\n username = \"u\"\n }\n rule \"b\" {\n priority = 10\n regexp "
           "= \"(\"\n type = \"saas_app\"\n }\n}\n",
       "validating m.hcl: secrets.rule \"b\": duplicate priority 10 (also used by \"a\")"},
      {d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"(\"\n type = \"saas_app\"\n "
           "}\n}\n",
       "validating m.hcl: secrets.rule \"r\": invalid regexp: error parsing regexp: missing "
       "closing ): `(`"},
      {d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"(?P<a>x)(y)\"\n type = "
           "\"saas_app\"\n allow_empty = [\"a\", \"\"]\n }\n}\n",
       "validating m.hcl: secrets.rule \"r\": allow_empty contains an empty name"},
      {d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"(?P<a>x)(y)\"\n type = "
           "\"saas_app\"\n allow_empty = [\"b\"]\n }\n}\n",
       "validating m.hcl: secrets.rule \"r\": allow_empty references \"b\" which is not a named "
       "capture group in regexp"},
      {d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"(?P<a>x)\"\n type = "
           "\"saas_app\"\n app_instance = \"{a}\"\n }\n}\n",
       "validating m.hcl: secrets.rule \"r\": saas_app requires app_instance and username"},
      // identity rules
      {d + "identities {\n rule \"i\" {\n priority = 1\n regexp = \"\"\n workload_connection = "
           "\"\"\n role_hint = \"\"\n identity = \"\"\n }\n}\n",
       "validating m.hcl: identities.rule \"i\": regexp is required"},
      {d + ident(" stub_authorization_response = true\n"),
       "validating m.hcl: identities.rule \"i\": stub_authorization_response requires "
       "security.enable_stub_authorization = true"},
      {d + "identities {\n rule \"i\" {\n priority = 1\n regexp = \"a\"\n workload_connection = "
           "\"\"\n role_hint = \"\"\n identity = \"\"\n }\n}\n",
       "validating m.hcl: identities.rule \"i\": workload_connection is required"},
      {d + "identities {\n rule \"i\" {\n priority = 1\n regexp = \"a\"\n workload_connection = "
           "\"w\"\n role_hint = \"\"\n identity = \"\"\n }\n}\n",
       "validating m.hcl: identities.rule \"i\": role_hint is required"},
      {d + "identities {\n rule \"i\" {\n priority = 1\n regexp = \"a\"\n workload_connection = "
           "\"w\"\n role_hint = \"r\"\n identity = \"\"\n }\n}\n",
       "validating m.hcl: identities.rule \"i\": identity is required"},
      {d + "identities {\n rule \"i\" {\n priority = 1\n regexp = \"a\"\n workload_connection = "
           "\"w\"\n role_hint = \"r\"\n identity = \"i\"\n }\n rule \"j\" {\n priority = 1\n "
           "regexp = \"(\"\n workload_connection = \"w\"\n role_hint = \"r\"\n identity = "
           "\"i\"\n }\n}\n",
       "validating m.hcl: identities.rule \"j\": duplicate priority 1 (also used by \"i\")"},
      {no_account + ident(""),
       "validating m.hcl: identities.rule \"i\": conjur_account must be set in rule or defaults"},
      {d + "identities {\n rule \"i\" {\n priority = 1\n regexp = \"a**\"\n workload_connection "
           "= \"w\"\n role_hint = \"r\"\n identity = \"i\"\n }\n}\n",
       "validating m.hcl: identities.rule \"i\": invalid regexp: error parsing regexp: invalid "
       "nested repetition operator: `**`"},
      {d + ident(" allow_empty = [\"h\"]\n"),
       "validating m.hcl: identities.rule \"i\": allow_empty references \"h\" which is not a "
       "named capture group in regexp"},
  };
  for (const ValidationCase& c : cases) {
    auto got = ParseConfig(c.body, "m.hcl");
    ASSERT_FALSE(got) << c.body;
    // The whole message is compared, so any change of wording, quoting or spacing in validation
    // has to be made here too.
    EXPECT_EQ(got.error().Message(), c.message);
    EXPECT_FALSE(conjurshared::FindConjurCode(got.error()));
  }
}

// No options are passed, so each text must be valid under the strictest settings. These cases mark
// where validation ends, and a stricter check would break files that load today.
TEST(ConfigValidate, AcceptsWhatThePartsAllow) {
  const std::string d = kDefaults;
  // Some neighbours of the refusals above: priorities must be unique only within one kind of rule,
  // and stub_authorization_response = false needs no option. The group in "(?<a>x)" counts as
  // named without the P, since allow_empty may refer to it. An ad_account override may carry a
  // username it does not use, although account_name on a saas_app is refused.
  const std::string cases[] = {
      // scheme in capitals
      "defaults {\n team = \"t\"\n brenvix_url = \"HTTPS://B.example.com:8443/api\"\n}\n",
      "defaults {\n team = \"t\"\n brenvix_url = \"http://127.0.0.1:8080\"\n}\n",
      // a secrets rule and an identity rule may share a priority
      d + "secrets {\n rule \"r\" {\n priority = 10\n regexp = \"a\"\n type = \"saas_app\"\n "
          "app_instance = \"i\"\n username = \"u\"\n }\n}\nidentities {\n rule \"i\" {\n "
          "priority = 10\n regexp = \"a\"\n workload_connection = \"w\"\n role_hint = \"r\"\n "
          "identity = \"i\"\n stub_authorization_response = false\n }\n}\n",
      // two overrides for one path; brenvix_url of an override is not checked
      d + "secrets {\n override \"a\" {\n conjur_path = \"p\"\n type = \"saas_app\"\n "
          "app_instance = \"i\"\n username = \"u\"\n brenvix_url = \"not a url\"\n }\n override "
          "\"b\" {\n conjur_path = \"p\"\n type = \"ad_account\"\n domain_name = \"d\"\n "
          "account_name = \"a\"\n }\n}\n",
      // a mapping with a pattern key that does not compile is left to compilation
      d + "secrets {\n rule \"r\" {\n priority = 1\n regexp = \"(?<a>x)\"\n type = "
          "\"saas_app\"\n app_instance = \"i\"\n username = \"u\"\n allow_empty = [\"a\"]\n "
          "mapping \"a\" {\n entry {\n key = \"/(/\"\n value = \"v\"\n }\n }\n }\n}\n",
      // attributes of other types are ignored
      d + "secrets {\n override \"o\" {\n conjur_path = \"p\"\n type = \"ad_account\"\n "
          "domain_name = \"d\"\n account_name = \"a\"\n username = \"u\"\n }\n}\n",
      // no identities need an account when there are no identity rules
      "defaults {\n team = \"t\"\n brenvix_url = \"https://b\"\n}\nidentities {}\n",
  };
  for (const std::string& text : cases) {
    EXPECT_EQ(ParseError(text), "") << text;
  }
}

// Each option unlocks its own attribute and not the other, which the crossed pairs show.
TEST(ConfigValidate, OptionsAllowHardcodedResponsesAndStubAuthorization) {
  // Valid apart from the guarded attribute, so a refusal can only come from the missing option.
  // The same holds for the stub text.
  const std::string hardcoded = std::string(kDefaults) +
                                "secrets {\n override \"o\" {\n conjur_path = \"p\"\n type = "
                                "\"saas_app\"\n app_instance = \"i\"\n username = \"u\"\n "
                                "hardcoded_response = \"x\"\n }\n}\n";
  const std::string stub = std::string(kDefaults) +
                           "identities {\n rule \"i\" {\n priority = 1\n regexp = \"a\"\n "
                           "workload_connection = \"w\"\n role_hint = \"r\"\n identity = \"i\"\n "
                           "stub_authorization_response = true\n }\n}\n";
  // Only the fact of a refusal matters here; its exact words are compared in the validation cases.
  EXPECT_NE(ParseError(hardcoded), "");
  EXPECT_EQ(ParseError(hardcoded, {WithHardcodedSecretsEnabled()}), "");
  EXPECT_NE(ParseError(hardcoded, {WithStubAuthorizationEnabled()}), "");
  EXPECT_NE(ParseError(stub, {WithHardcodedSecretsEnabled()}), "");
  EXPECT_EQ(ParseError(stub, {WithStubAuthorizationEnabled()}), "");
  // Options only ever set a flag.
  EXPECT_EQ(ParseError(stub, {WithStubAuthorizationEnabled(), WithHardcodedSecretsEnabled(),
                              WithStubAuthorizationEnabled()}),
            "");
}

TEST(ConfigLoad, ReadsTheFileOrSaysWhyNot) {
  auto missing = LoadConfig("/nonexistent/mapping.hcl");
  ASSERT_FALSE(missing);
  // The path is named twice, once by the loader's own prefix and once by the error of the failed
  // open.
  EXPECT_EQ(missing.error().Message(),
            "reading conjurmapper config /nonexistent/mapping.hcl: open /nonexistent/mapping.hcl: "
            "no such file or directory");

  // BRX_SOURCE_DIR must be defined by the build as a string literal; with it the test data is
  // found whatever the working directory is.
  const std::string dir = std::string(BRX_SOURCE_DIR) + "/token-issuer/conjurmapper/testdata";
  auto directory = LoadConfig(dir);
  ASSERT_FALSE(directory);
  // A path that exists but is a directory must also come back as a reading error, not as an empty
  // file. Only the prefix is compared, leaving the system's own reason open.
  EXPECT_TRUE(directory.error().Message().starts_with("reading conjurmapper config " + dir + ": "))
      << directory.error().Message();

  // The file name given is the one the messages name.
  auto loaded = LoadConfig(dir + "/example.hcl", {WithStubAuthorizationEnabled()});
  // This file also loads without options in the example tests, so passing one that it does not
  // need must do no harm.
  EXPECT_TRUE(loaded) << loaded.error().Message();
}

}  // namespace
}  // namespace brenvix::conjurmapper
