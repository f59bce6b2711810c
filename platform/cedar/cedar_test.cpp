/*
 * Exercises the path from policy text to decision through Policy::Parse, PolicySet::Add and
 * IsAuthorized. Fixture supplies one request and an entity store, which some tests replace before
 * deciding. The parse tests check which texts are refused, including deeply nested ones. The last
 * test feeds damaged copies of the corpus policies through parsing and evaluation.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "platform/cedar/authorizer.h"

namespace brenvix::cedar {
namespace {

// The request has an empty context, and the store knows one attribute of its principal, sub.
// request must stay declared before entities: members are initialized in declaration order, and
// the initializer of entities reads request.principal.
struct Fixture {
  Request request{{"Workload", "alice"},
                  {"Action", "getBVXAT"},
                  {"WorkloadConnection", "team-1/connections/workloads/conn-1"},
                  {}};
  Entities entities =
      *Entities::Make({Entity{request.principal, StringAttributes({{"sub", "alice"}}), {}, {}}});

  Response Run(std::initializer_list<std::pair<const char*, const char*>> policies) {
    PolicySet set;
    for (const auto& [id, text] : policies) {
      auto p = Policy::Parse(text);
      // A text that does not parse is recorded as a failure but left out of the set, so the
      // returned decision then rests on the remaining policies.
      EXPECT_TRUE(p) << text << ": " << (p ? "" : p.error().Message());
      if (p) {
        EXPECT_TRUE(set.Add(id, *p));
      }
    }
    return IsAuthorized(request, set, entities);
  }
};

TEST(CedarAuthorizeTest, ForbidOverridesPermitAndNamesTheDecidingPolicies) {
  Fixture f;
  // sub is "alice", so the `when` comparison with "bob" is false and f1 does not apply; both
  // permits are named in set order. The second run makes the same comparison under `unless`, which
  // brings f1 into force.
  Response r =
      f.Run({{"p1", "permit(principal, action, resource);"},
             {"p2", "permit(principal == Workload::\"alice\", action, resource);"},
             {"f1", "forbid(principal, action, resource) when { principal.sub == \"bob\" };"}});
  EXPECT_EQ(r.decision, Decision::kAllow);
  EXPECT_EQ(r.diagnostic.reasons, (std::vector<std::string>{"p1", "p2"}));

  r = f.Run({{"p1", "permit(principal, action, resource);"},
             {"f1", "forbid(principal, action, resource) unless { principal.sub == \"bob\" };"}});
  EXPECT_EQ(r.decision, Decision::kDeny);
  EXPECT_EQ(r.diagnostic.reasons, (std::vector<std::string>{"f1"}));
}

TEST(CedarAuthorizeTest, EmptySetAndFailingPoliciesDeny) {
  Fixture f;
  Response r = f.Run({});
  EXPECT_EQ(r.decision, Decision::kDeny);
  EXPECT_TRUE(r.diagnostic.reasons.empty());

  // A forbid that fails to evaluate is skipped; the permit still decides.
  r = f.Run({{"p1", "permit(principal, action, resource);"},
             {"f1", "forbid(principal, action, resource) when { principal.nope == \"x\" };"}});
  EXPECT_EQ(r.decision, Decision::kAllow);
  ASSERT_EQ(r.diagnostic.errors.size(), 1u);
  EXPECT_EQ(r.diagnostic.errors[0].policy_id, "f1");
  EXPECT_NE(r.diagnostic.errors[0].message.find("nope"), std::string::npos);
  EXPECT_NE(r.diagnostic.ToString().find("\"policy\":\"f1\""), std::string::npos);
}

TEST(CedarAuthorizeTest, DuplicatePolicyIdsAndEntitiesAreRefused) {
  PolicySet set;
  auto p = *Policy::Parse("permit(principal, action, resource);");
  // The set gets a copy of p, so the same policy can be offered twice and the id alone makes the
  // second Add fail.
  ASSERT_TRUE(set.Add("x", p));
  EXPECT_FALSE(set.Add("x", p));
  EntityUID uid{"Workload", "a"};
  EXPECT_FALSE(Entities::Make({Entity{uid, {}, {}, {}}, Entity{uid, {}, {}, {}}}));
}

TEST(CedarAuthorizeTest, InFollowsParentsTransitively) {
  Fixture f;
  EntityUID group{"Group", "g"}, org{"Org", "o"};
  // Group g and Org o are each other's parents, so an ancestor search has to remember what it
  // visited. The first case finds o two steps up; the last one looks for an entity outside the
  // cycle and would otherwise never end.
  f.entities = *Entities::Make({Entity{f.request.principal, {}, {group}, {}},
                                Entity{group, {}, {org}, {}}, Entity{org, {}, {group}, {}}});
  EXPECT_EQ(f.Run({{"p", "permit(principal in Org::\"o\", action, resource);"}}).decision,
            Decision::kAllow);
  // With a list on the right, one matching element is enough: Org "x" is no ancestor, Group "g"
  // is.
  EXPECT_EQ(f.Run({{"p",
                    "permit(principal, action, resource) when { principal in [Org::\"x\", "
                    "Group::\"g\"] };"}})
                .decision,
            Decision::kAllow);
  EXPECT_EQ(f.Run({{"p", "permit(principal in Org::\"none\", action, resource);"}}).decision,
            Decision::kDeny);
}

TEST(CedarAuthorizeTest, TagsAreReadFromTheEntity) {
  Fixture f;
  Attributes tags;
  tags.emplace("env", Value(std::string("prod")));
  // The entity has tags but no attributes, so "prod" can only come from the tags map.
  f.entities = *Entities::Make({Entity{f.request.principal, {}, {}, tags}});
  EXPECT_EQ(f.Run({{"p",
                    "permit(principal, action, resource) when { principal.hasTag(\"env\") "
                    "&& principal.getTag(\"env\") == \"prod\" };"}})
                .decision,
            Decision::kAllow);
}

TEST(CedarParseTest, RefusesNonPoliciesWithAReason) {
  // In order: no policy at all (twice), two policies, a template slot, an unknown function, an
  // unknown method, and a string holding a byte that is not valid UTF-8.
  const char* bad[] = {
      "",
      "// comment only",
      "permit(principal, action, resource); permit(principal, action, resource);",
      "permit(principal == ?principal, action, resource);",
      "permit(principal, action, resource) when { foo(1) };",
      "permit(principal, action, resource) when { [1].bar() };",
      "permit(principal, action, resource) when { \"\xff\" == \"x\" };",
  };
  for (const char* text : bad) {
    auto p = Policy::Parse(text);
    ASSERT_FALSE(p) << text;
    EXPECT_FALSE(p.error().Message().empty());
  }
}

// A policy written with CR line breaks keeps what follows its comments, and
// a raw CR inside any literal is refused rather than read as a character.
TEST(CedarParseTest, CarriageReturnEndsACommentAndIsNoLiteralCharacter) {
  enum Want { kRefused, kAllow, kDeny };
  // The first case shows what is at stake. If its comment ran on to the \n, the `when` clause
  // would vanish and the bare permit would allow the request; ended by the \r, the clause stays
  // and denies. In the third case the x after the \r is policy text again, hence a parse error.
  // The escape \r and a raw \n inside a string are both accepted, so the refusals concern the raw
  // CR character alone.
  const struct {
    std::string text;
    Want want;
  } cases[] = {
      {"permit(principal, action, resource)\r// CI only\rwhen { principal.repository == "
       "\"acme/payments\" }\n;",
       kDeny},
      {"permit(principal, action, resource) // x\r\nwhen { false };", kDeny},
      {"permit(principal, action, resource) //\r x\n;", kRefused},
      {"permit(principal, action, resource) when { \"a\rb\" != \"\" };", kRefused},
      {"permit(principal, action, resource) when { \"a\\rb\" != \"ab\" };", kAllow},
      {"permit(principal, action, resource) when { \"a\nb\" != \"\" };", kAllow},
      {"permit(principal == Workload::\"fork\r\", action, resource);", kRefused},
      {"permit(principal, action, resource) when { principal.repository like \"*\r\" };", kRefused},
      {"@id(\"a\rb\") permit(principal, action, resource);", kRefused},
      {"permit(principal, action, resource) when { {\"a\rb\": 1} has a };", kRefused},
  };
  Fixture f;
  // The repository differs from the "acme/payments" of the first case, so that condition, once
  // kept, is false and the expected answer is kDeny.
  f.entities = *Entities::Make(
      {Entity{f.request.principal, StringAttributes({{"repository", "evil/fork"}}), {}, {}}});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = Policy::Parse(c.text);
    if (c.want == kRefused) {
      EXPECT_FALSE(p);
      continue;
    }
    ASSERT_TRUE(p) << p.error().Message();
    PolicySet set;
    ASSERT_TRUE(set.Add("p", *p));
    EXPECT_EQ(IsAuthorized(f.request, set, f.entities).decision,
              c.want == kAllow ? Decision::kAllow : Decision::kDeny);
  }
}

TEST(CedarParseTest, DeepNestingIsAParseErrorNotACrash) {
  // Recursion without a limit could exhaust the stack on 10000 nested parentheses, so the parser
  // has to give up with an error.
  std::string deep = "permit(principal, action, resource) when { ";
  for (int i = 0; i < 10000; ++i) deep += "(";
  deep += "true";
  for (int i = 0; i < 10000; ++i) deep += ")";
  deep += " };";
  EXPECT_FALSE(Policy::Parse(deep));

  // A long sum is refused too, although its text holds no parentheses.
  std::string sum = "permit(principal, action, resource) when { 0";
  for (int i = 0; i < 10000; ++i) sum += " + 1";
  sum += " == 10000 };";
  EXPECT_FALSE(Policy::Parse(sum));

  // Long || chains are common (allow lists) and are not limited.
  std::string chain = "permit(principal, action, resource) when { false";
  // None of the 5000 generated names is "alice"; the alternative appended last is the one that
  // matches, so evaluation has to get through the whole chain.
  for (int i = 0; i < 5000; ++i) chain += " || principal.sub == \"u" + std::to_string(i) + "\"";
  chain += " || principal.sub == \"alice\" };";
  auto p = Policy::Parse(chain);
  ASSERT_TRUE(p) << p.error().Message();
  Fixture f;
  PolicySet set;
  ASSERT_TRUE(set.Add("p", *p));
  EXPECT_EQ(IsAuthorized(f.request, set, f.entities).decision, Decision::kAllow);
}

}  // namespace
}  // namespace brenvix::cedar

namespace brenvix::cedar {
namespace {

// Mangled policies (truncated, bytes dropped, duplicated or replaced) must
// be refused or decided, never crash the engine.
TEST(CedarRobustnessTest, MangledPoliciesNeverCrash) {
  std::vector<std::string> seeds;
  for (const auto& entry : std::filesystem::directory_iterator(std::string(BRX_SOURCE_DIR) +
                                                               "/platform/cedar/testdata")) {
    if (entry.path().extension() != ".cases") continue;
    std::ifstream in(entry.path());
    std::string line, cur;
    while (std::getline(in, line)) {
      // A heading closes the text gathered so far and starts the next seed. The "--" separator and
      // attrs lines are dropped because they are not policy text.
      if (line.starts_with("== ")) {
        if (!cur.empty()) seeds.push_back(cur);
        cur.clear();
      } else if (line != "--" && !line.starts_with("attrs ")) {
        cur += line + "\n";
      }
    }
    // No heading follows the last case of a file, so it is stored here.
    if (!cur.empty()) seeds.push_back(cur);
  }
  ASSERT_GT(seeds.size(), 100u);
  // The fixed seed yields the same numbers on each run; which text they hit also depends on the
  // order in which the directory lists its files.
  std::mt19937 rng(7);
  Fixture f;
  // Mostly characters that mean something to the grammar. The last two bytes are above 0x7f, and
  // either one placed alone in ASCII text makes invalid UTF-8. The `sizeof(kBytes) - 1` below
  // keeps the terminating null from being picked.
  const char kBytes[] = "\\\"*(){}[];:,.!-+<=>&|@?u{}x0aZ \n\xc3\xa9";
  int decided = 0;
  for (const std::string& seed : seeds) {
    for (int round = 0; round < 12; ++round) {
      std::string text = seed;
      std::size_t at = text.empty() ? 0 : rng() % text.size();
      // Twelve rounds give each seed every kind of damage three times, each at a fresh position:
      // cut off at `at`, one to three bytes erased, one byte inserted, one byte replaced.
      switch (round % 4) {
        case 0:
          text.resize(at);
          break;
        case 1:
          text.erase(at, 1 + rng() % 3);
          break;
        case 2:
          text.insert(at, 1, kBytes[rng() % (sizeof(kBytes) - 1)]);
          break;
        default:
          if (!text.empty()) text[at] = kBytes[rng() % (sizeof(kBytes) - 1)];
      }
      auto p = Policy::Parse(text);
      if (!p) continue;
      PolicySet set;
      ASSERT_TRUE(set.Add("p", *p));
      // The decision is ignored: returning from the call is what is being tested.
      IsAuthorized(f.request, set, f.entities);
      ++decided;
    }
  }
  // Guards against a run in which nearly all texts are refused by the parser and evaluation is
  // hardly reached.
  EXPECT_GT(decided, 100);
}

}  // namespace
}  // namespace brenvix::cedar
