// Compiling a mapping file into a Mapper, and the rewriting of captures by
// compiled mappings.
#include "token-issuer/conjurmapper/mapper.h"

#include <gtest/gtest.h>

#include "token-issuer/conjurmapper/test_logs.h"
#include "token-issuer/conjurshared/errcode.h"

namespace brenvix::conjurmapper {
namespace {

using conjurshared::FindConjurCode;

// MustParse puts this in front of each body, because NewMapper refuses a Config without a defaults
// block.
constexpr char kDefaults[] =
    "defaults {\n team = \"t\"\n brenvix_url = \"https://b\"\n conjur_account = \"a\"\n}\n";

// A parse failure is recorded with EXPECT, since ASSERT cannot be used in a function that returns
// a value. The test then goes on with an empty Config.
Config MustParse(const std::string& body) {
  auto c = ParseConfig(kDefaults + body, "m.hcl");
  EXPECT_TRUE(c) << c.error().Message();
  return c ? *c : Config{};
}

// The name serves as app_instance too, so the resolved target tells which rule answered. The
// arguments go into the quoted strings unescaped, so a quote or backslash in them must already be
// written the way the file format wants it.
std::string SaasRule(const std::string& name, int priority, const std::string& regexp,
                     const std::string& extra = "") {
  return " rule \"" + name + "\" {\n priority = " + std::to_string(priority) + "\n regexp = \"" +
         regexp + "\"\n type = \"saas_app\"\n app_instance = \"" + name +
         "\"\n username = \"u\"\n" + extra + " }\n";
}

// The capture name is fixed to "v", which is the name the expected error messages quote.
MappingBlock Block(std::string default_text, std::vector<MappingEntry> entries) {
  return MappingBlock{"v", std::move(default_text), std::move(entries)};
}

// The rules are written in the order 30, 10, 20 and the identity rules as 5, -5, so an answer in
// file order would differ from one in priority order.
TEST(NewMapper, IndexesOverridesAndSortsRulesByPriority) {
  // Must exist before NewMapper runs, as the line checked at the end is logged while the Mapper is
  // built.
  testing::CapturedLogs logs;
  Config c = MustParse(
      "secrets {\n override \"first\" {\n conjur_path = \"p\"\n type = \"saas_app\"\n "
      "app_instance = \"first\"\n username = \"u\"\n }\n override \"second\" {\n conjur_path = "
      "\"p\"\n type = \"saas_app\"\n app_instance = \"second\"\n username = \"u\"\n }\n" +
      SaasRule("thirty", 30, ".") + SaasRule("ten", 10, "x") + SaasRule("twenty", 20, ".") +
      "}\nidentities {\n rule \"late\" {\n priority = 5\n regexp = \".\"\n workload_connection = "
      "\"late\"\n role_hint = \"r\"\n identity = \"i\"\n }\n rule \"early\" {\n priority = -5\n "
      "regexp = \".\"\n workload_connection = \"early\"\n role_hint = \"r\"\n identity = \"i\"\n "
      "}\n}\n");
  auto m = Mapper::NewMapper(c);
  ASSERT_TRUE(m) << m.error().Message();

  // The later override of one path answers.
  EXPECT_EQ((*m)->Resolve({"", "", "p", std::nullopt})->SaaSApp->AppInstanceName, "second");
  // 10 does not match "y"; 20 is tried before 30.
  EXPECT_EQ((*m)->Resolve({"", "", "y", std::nullopt})->SaaSApp->AppInstanceName, "twenty");
  // All three rules match "x", so only the sorting makes "ten" answer, although "thirty" is
  // written first.
  EXPECT_EQ((*m)->Resolve({"", "", "x", std::nullopt})->SaaSApp->AppInstanceName, "ten");
  // Both identity rules match any host here; priority -5 is tried before 5.
  EXPECT_EQ((*m)->ResolveConjurIdentity({"a", "", "h"})->WorkloadConnectionName, "early");

  // Exactly one line per built Mapper, with its counts taken after compiling.
  auto lines = logs.With("Conjur mapper initialized");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, logging::Level::kInfo);
  EXPECT_EQ(lines[0].Get("component"), "mapper");
  EXPECT_EQ(lines[0].Get("overrides"), "1");  // distinct paths
  EXPECT_EQ(lines[0].Get("secretRules"), "3");
  EXPECT_EQ(lines[0].Get("identityRules"), "2");
}

// Leaving out both sections is valid: the Mapper is built with zero counts, and a lookup then
// fails with the code for no matching pattern instead of the build failing.
TEST(NewMapper, CountsNothingWithoutSections) {
  testing::CapturedLogs logs;
  auto m = Mapper::NewMapper(MustParse(""));
  ASSERT_TRUE(m) << m.error().Message();
  auto lines = logs.With("Conjur mapper initialized");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].Get("overrides"), "0");
  EXPECT_EQ(lines[0].Get("secretRules"), "0");
  EXPECT_EQ(lines[0].Get("identityRules"), "0");
  EXPECT_EQ(FindConjurCode((*m)->Resolve({"", "", "x", std::nullopt}).error()),
            conjurshared::kNoMatchingPattern);
}

// The key "/(/" loses its slashes and leaves "(", which the engine refuses. The rule's own regexp
// "." is fine, so the failure comes from the mapping step of CompileRules.
TEST(NewMapper, RefusesPatternKeysThatDoNotCompile) {
  const std::string bad_entry =
      " mapping \"m\" {\n entry {\n key = \"/(/\"\n value = \"v\"\n }\n }\n";
  // The messages read from the outside in: section, rule, mapping, key, then the engine's reason.
  // Both sections go through the same template and differ only in the words passed to it.
  const std::pair<std::string, std::string> cases[] = {
      {"secrets {\n" + SaasRule("r", 1, ".", bad_entry) + "}\n",
       "compiling secrets.rules: secrets.rule \"r\": mapping \"m\": compiling mapping regexp key "
       "\"/(/\": error parsing regexp: missing closing ): `(`"},
      {"identities {\n rule \"i\" {\n priority = 1\n regexp = \".\"\n workload_connection = "
       "\"w\"\n role_hint = \"r\"\n identity = \"i\"\n" +
           bad_entry + " }\n}\n",
       "compiling identities.rules: identities.rule \"i\": mapping \"m\": compiling mapping "
       "regexp key \"/(/\": error parsing regexp: missing closing ): `(`"},
  };
  for (const auto& [body, message] : cases) {
    Config c = MustParse(body);  // the file itself is valid
    auto m = Mapper::NewMapper(c);
    ASSERT_FALSE(m) << body;
    EXPECT_EQ(m.error().Message(), message);
    // A file that does not compile is no request failure, so its error carries no Conjur code.
    EXPECT_FALSE(FindConjurCode(m.error()));
  }
}

// Six entries end as three literals and two patterns: "/" and "//" are too short to hold a
// pattern, and the second "k" overwrites the first.
TEST(CompileMapping, SortsKeysIntoLiteralsAndPatterns) {
  auto m = compileMapping(Block("", {{"/", "slash"},
                                     {"//", "two"},
                                     {"/a/", "pattern"},
                                     {"k", "old"},
                                     {"k", "new"},
                                     {"/^(b)$/", "$1"}}));
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->Name, "v");
  EXPECT_EQ(m->Literals, (std::unordered_map<std::string, std::string>{
                             {"/", "slash"}, {"//", "two"}, {"k", "new"}}));
  ASSERT_EQ(m->Patterns.size(), 2u);
  // The pattern text is kept without the slashes that marked it, and the two patterns stay in file
  // order.
  EXPECT_EQ(m->Patterns[0].Re.String(), "a");
  EXPECT_EQ(m->Patterns[1].Value, "$1");
}

// Each row builds a mapping from its default and entries and rewrites one value, which must
// succeed; the failing defaults have their own test below.
TEST(ApplyMapping, TakesTheFirstStepThatApplies) {
  struct Case {
    std::string default_text;
    std::vector<MappingEntry> entries;
    std::string value;
    std::string want;
  };
  // In "${2}_$env" the braces are needed: an underscore may be part of a name, so "$2_" would look
  // for a group called "2_" and yield nothing. In the "banana" row each of the three matches is
  // doubled, giving b-aa-n-aa-n-aa. "$$" yields one plain dollar sign.
  const Case cases[] = {
      // a literal beats a pattern, whatever their order
      {"", {{"/^p/", "pattern"}, {"prod", "literal"}}, "prod", "literal"},
      // the first matching pattern decides
      {"", {{"/o/", "first"}, {"/^prod$/", "second"}}, "prod", "prfirstd"},
      // a match of the start keeps the rest; a whole match replaces all
      {"", {{"/^pr/", "PR"}}, "prod", "PRod"},
      {"", {{"/^(?P<env>[a-z]+)-(\\d+)$/", "${2}_$env"}}, "prod-7", "7_prod"},
      {"", {{"/(a)/", "$1$1"}}, "banana", "baanaanaa"},
      {"", {{"/^x/", "$$"}}, "xy", "$y"},
      {"", {{"/", "slash"}}, "/", "slash"},
      // no match: passthrough keeps the value, other text is returned as written
      {"passthrough", {{"a", "b"}}, "c", "c"},
      {"other-{v}-$1", {}, "c", "other-{v}-$1"},
      {"FAIL", {}, "c", "FAIL"},
      {"Passthrough", {}, "c", "Passthrough"},
  };
  for (const Case& c : cases) {
    auto m = compileMapping(Block(c.default_text, c.entries));
    ASSERT_TRUE(m) << m.error().Message();
    auto got = applyMapping(*m, c.value);
    ASSERT_TRUE(got) << c.value << ": " << got.error().Message();
    EXPECT_EQ(*got, c.want) << c.value;
  }
}

// An empty default and "fail" behave alike, down to the message. The value holds a double quote to
// show that it is escaped in the error text.
TEST(ApplyMapping, FailsWithoutAMatchUnderTheFailDefault) {
  for (const std::string default_text : {"", "fail"}) {
    // Neither entry applies to the value: the pattern wants exactly "a" and the literal exactly
    // "b".
    auto m = compileMapping(Block(default_text, {{"/^a$/", "x"}, {"b", "y"}}));
    ASSERT_TRUE(m);
    auto got = applyMapping(*m, "c\"d");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(),
              "mapping \"v\": no match for value \"c\\\"d\" and default is fail: mapping failed");
    EXPECT_EQ(FindConjurCode(got.error()), conjurshared::kMappingFailed);
  }
}

// "prod" becomes "PROD" by the literal of the first mapping, and the pattern of the third then
// makes it "PROD-1".
TEST(ApplyMappings, RewritesCapturesInOrder) {
  auto to_upper = compileMapping(MappingBlock{"env", "passthrough", {{"prod", "PROD"}}});
  auto suffix = compileMapping(MappingBlock{"env", "fail", {{"/^(.*)$/", "${1}-1"}}});
  // Has no entries and the fail default, so it would fail at once if it were applied.
  auto absent = compileMapping(MappingBlock{"nothing", "fail", {}});
  auto strict = compileMapping(MappingBlock{"app", "fail", {}});
  auto never = compileMapping(MappingBlock{"env", "fail", {}});
  ASSERT_TRUE(to_upper && suffix && absent && strict && never);

  // A second mapping of one capture sees the first one's output; a mapping
  // of a name that is no capture never runs.
  Captures captures{{"env", "prod"}, {"app", "web"}};
  ASSERT_TRUE(applyMappings({*to_upper, *absent, *suffix}, captures));
  EXPECT_EQ(captures, (Captures{{"env", "PROD-1"}, {"app", "web"}}));

  // The first failure stops the walk and comes back unchanged.
  Captures failing{{"env", "prod"}, {"app", "web"}};
  // `strict` comes first and fails on "web", so `never` is not reached and "env" keeps its value.
  auto s = applyMappings({*strict, *never}, failing);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(),
            "mapping \"app\": no match for value \"web\" and default is fail: mapping failed");
  EXPECT_EQ(failing.at("env"), "prod");
}

// One mapping for each way a value can come about. The literal and the default text mark "a" and
// "b" as text of the file; the pattern on "c" and the passthrough on "d" mark nothing.
TEST(ApplyMappings, TellsFileTextFromCallerText) {
  auto literal = compileMapping(MappingBlock{"a", "fail", {{"x", "https://a.example"}}});
  auto by_default = compileMapping(MappingBlock{"b", "fixed", {}});
  auto pattern = compileMapping(MappingBlock{"c", "fail", {{"/^/", "pre-"}}});
  auto passthrough = compileMapping(MappingBlock{"d", "passthrough", {}});
  // Runs on "a" after the literal has replaced it. The pattern rewrites the value but does not
  // take the name out of the set.
  auto after_literal = compileMapping(MappingBlock{"a", "passthrough", {{"/a/", "A"}}});
  ASSERT_TRUE(literal && by_default && pattern && passthrough && after_literal);
  Captures captures{{"a", "x"}, {"b", "y"}, {"c", "z"}, {"d", "w"}};
  std::unordered_set<std::string> from_file;
  ASSERT_TRUE(applyMappings({*literal, *by_default, *pattern, *passthrough, *after_literal},
                            captures, &from_file));
  EXPECT_EQ(from_file, (std::unordered_set<std::string>{"a", "b"}));
  EXPECT_EQ(captures.at("a"), "https://A.exAmple");  // every match is replaced
}

}  // namespace
}  // namespace brenvix::conjurmapper
