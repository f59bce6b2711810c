/*
 * Exercises document loading and request routing through their public calls. A helper wraps path
 * and component fragments into a small OpenAPI document, Document::Load parses it, and a test then
 * inspects the parts or hands the document to Router::New for lookups. The loading tests cover
 * resolved references and the message of each refusal; the routing tests cover which template
 * wins, the failure kind of a miss, and template sets the router refuses. One test runs RE2 alone,
 * and no state is shared between tests.
 */
#include "platform/openapi/document.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include "platform/openapi/errors.h"
#include "platform/openapi/router.h"

namespace brenvix::openapi {
namespace {

// Doubled braces in the format string come out as single ones, while the two arguments are
// inserted as they are, so callers write plain JSON with single braces.
std::string Doc(std::string_view paths, std::string_view components = "{}") {
  return fmt::format(
      R"({{"openapi":"3.0.3","info":{{"title":"t","version":"1"}},"paths":{},"components":{}}})",
      paths, components);
}

// Covers references to a parameter, a request body and schemas. In a reference, "~0" stands for
// "~" and "~1" for "/", so "Leaf~0x~1y" must find the key "Leaf~x/y". The property name "a~b/c" is
// a plain key, not a pointer, and must stay unchanged.
TEST(DocumentTest, ResolvesLocalReferencesIncludingRecursiveOnes) {
  auto doc = Document::Load(Doc(
      R"({"/a":{"post":{"operationId":"A","parameters":[{"$ref":"#/components/parameters/P"}],
          "requestBody":{"$ref":"#/components/requestBodies/B"}}}})",
      R"({"parameters":{"P":{"name":"p","in":"query","schema":{"type":"string"}}},
          "requestBodies":{"B":{"required":true,"content":{"application/json":
              {"schema":{"$ref":"#/components/schemas/Node"}}}}},
          "schemas":{"Node":{"type":"object","properties":{"next":{"$ref":"#/components/schemas/Node"},
              "a~b/c":{"$ref":"#/components/schemas/Leaf~0x~1y"}}},
            "Leaf~x/y":{"type":"string"}}})"));
  ASSERT_TRUE(doc) << doc.error().Message();
  // The reference points into the document, so `doc` has to outlive `op` and `node`.
  const Operation& op = (*doc)->paths()[0].operations[0];
  EXPECT_EQ(op.operation_id, "A");
  EXPECT_EQ(op.parameters[0]->name, "p");
  ASSERT_TRUE(op.request_body && op.request_body->required);
  const Schema* node = op.request_body->content[0].schema;
  EXPECT_EQ(node->ref, "#/components/schemas/Node");
  // Compares addresses: the property must point at the very Schema object that holds it, not at an
  // equal copy.
  EXPECT_EQ(node->properties.at("next"), node);  // the cycle closes on itself
  EXPECT_EQ(node->properties.at("a~b/c")->types, std::vector<std::string>{"string"});
}

TEST(DocumentTest, RefusesWhatItCannotCheck) {
  // Each row pairs a document with a piece of the expected message. The look-ahead row needs the
  // raw-string delimiter "j" because its pattern holds the characters )" that would end a plain
  // raw string. The last row bypasses Doc(), which would write "openapi":"3.0.3" into it.
  struct Case {
    std::string name, doc, want;
  } cases[] = {
      {"external ref", Doc(R"({"/a":{"get":{"parameters":[{"$ref":"other.json#/P"}]}}})"),
       "external reference \"other.json#/P\" is not supported"},
      {"missing ref",
       Doc(R"({"/a":{"get":{"parameters":[{"$ref":"#/components/parameters/X"}]}}})"),
       "reference \"#/components/parameters/X\" not found"},
      {"look-ahead pattern",
       Doc(R"j({"/a":{"get":{"parameters":[{"name":"q","in":"query","schema":{"pattern":"^(?=a)"}}]}}})j"),
       "pattern \"^(?=a)\" cannot be compiled"},
      {"unchecked keyword",
       Doc(R"({"/a":{"get":{"parameters":[{"name":"q","in":"query","schema":{"oneOf":[]}}]}}})"),
       "schema keyword \"oneOf\" is not supported"},
      {"optional path parameter",
       Doc(R"({"/a/{x}":{"get":{"parameters":[{"name":"x","in":"path","schema":{"type":"string"}}]}}})"),
       "path parameter \"x\" must be required"},
      {"undefined scheme", Doc(R"({"/a":{"get":{"security":[{"k":[]}]}}})"),
       "security scheme \"k\" is not defined"},
      {"swagger 2", R"({"swagger":"2.0","paths":{}})", "unsupported OpenAPI version"},
  };
  for (const Case& c : cases) {
    auto doc = Document::Load(c.doc);
    ASSERT_FALSE(doc) << c.name;
    // Searches for a substring, since load errors also name the failing place in front of the
    // reason.
    EXPECT_NE(doc.error().Message().find(c.want), std::string::npos)
        << c.name << ": " << doc.error().Message();
  }
}

// The document's name pattern is written for ECMA regular expressions; RE2
// must read it the same way: \w is ASCII only, "\-" is a literal dash, "$"
// ends the text (it does not match before a final line feed).
TEST(DocumentTest, NamePatternMeansTheSameUnderRE2) {
  RE2 re(R"(^[\w\-_.]+$)");
  ASSERT_TRUE(re.ok());
  for (const char* ok : {"team-1", "a_b.c", "Z9"}) EXPECT_TRUE(RE2::PartialMatch(ok, re)) << ok;
  // The empty string fails because "+" needs one character, and "a%20b" because "%" is outside the
  // class. The anchors make PartialMatch cover the whole text.
  for (const char* bad : {"a b", "équipe", "a/b", "a\n", "", "a+b", "a%20b"}) {
    EXPECT_FALSE(RE2::PartialMatch(bad, re)) << bad;
  }
}

TEST(RouterTest, MatchesTemplatesSegmentBySegment) {
  auto doc = Document::Load(Doc(R"({
      "/t/{team}/w/{conn}":{"post":{"operationId":"P"}},
      "/t/{team}/w/special":{"post":{"operationId":"S"}, "get":{"operationId":"G"}}})"));
  ASSERT_TRUE(doc) << doc.error().Message();
  auto router = Router::New(*doc);
  ASSERT_TRUE(router) << router.error().Message();

  // Paths arrive with escapes decoded, so a space is ordinary text inside a segment.
  auto r = router->FindRoute("POST", "/t/a b/w/c");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->operation->operation_id, "P");
  EXPECT_EQ(*r->PathParam("team"), "a b");
  EXPECT_EQ(*r->PathParam("conn"), "c");
  // Both templates fit this path; "special" gives its template three literal segments against two,
  // so S wins over P.
  EXPECT_EQ(router->FindRoute("POST", "/t/a/w/special")->operation->operation_id, "S");

  auto wrong_method = router->FindRoute("PUT", "/t/a/w/c");
  EXPECT_EQ(wrong_method.error().Message(), "method not allowed");
  EXPECT_TRUE(IsRouteFailure(wrong_method.error(), RouteFailure::kMethodNotAllowed));
  EXPECT_FALSE(IsRouteFailure(wrong_method.error(), RouteFailure::kNoMatchingOperation));
  // In turn: an empty value for {team}, three segments instead of four, a trailing slash that adds
  // an empty fifth segment, a single segment, and five segments.
  for (const char* path : {"/t//w/c", "/t/a/w", "/t/a/w/c/", "/x", "/t/a/b/w/c"}) {
    auto miss = router->FindRoute("POST", path);
    ASSERT_FALSE(miss) << path;
    EXPECT_EQ(miss.error().Message(), "no matching operation was found");
    EXPECT_TRUE(OwnInfo<RouteErrorInfo>(miss.error()));
    EXPECT_TRUE(IsRouteFailure(miss.error(), RouteFailure::kNoMatchingOperation));
  }
  // The failure is known by its kind, not by its words.
  EXPECT_FALSE(
      IsRouteFailure(Error(std::string(kNoMatchingOperation)), RouteFailure::kNoMatchingOperation));
}

// Both documents load, so the refusal comes from Router::New. Parameter names do not tell
// templates apart, which makes "/a/{x}" and "/a/{y}" the same; "v{x}" mixes text with a parameter
// in one segment.
TEST(RouterTest, RefusesAmbiguousOrMixedTemplates) {
  auto same = Document::Load(Doc(R"({"/a/{x}":{"get":{}},"/a/{y}":{"get":{}}})"));
  ASSERT_TRUE(same);
  EXPECT_FALSE(Router::New(*same));
  auto mixed = Document::Load(Doc(R"({"/a/v{x}":{"get":{}}})"));
  ASSERT_TRUE(mixed);
  EXPECT_FALSE(Router::New(*mixed));
}

}  // namespace
}  // namespace brenvix::openapi
