/*
 * Runs requests against a small document and checks which ones pass and the exact text and
 * structure of the errors. The fixture loads the document, builds a router and sets an
 * authentication hook, and Run then routes a POST and validates it with the fixture's options.
 * Tests change those options before calling Run, to gather all failures or to swap the hook. The
 * last test skips routing and calls ValidateValue directly.
 */
#include "platform/openapi/validate.h"

#include <gtest/gtest.h>

#include <map>

#include "platform/openapi/errors.h"

namespace brenvix::openapi {
namespace {

// The `id` parameter sits on the path item and the other four on the operation, so both lists are
// exercised and `id` is reported first. The body schema is a $ref because the messages quote the
// reference.
constexpr std::string_view kDoc = R"({
  "openapi": "3.0.3",
  "info": {"title": "test", "version": "1"},
  "paths": {
    "/items/{id}": {
      "parameters": [
        {"name": "id", "in": "path", "required": true,
         "schema": {"type": "string", "maxLength": 3, "pattern": "^[a-z]+$"}}],
      "post": {
        "operationId": "Post",
        "security": [{"key": []}, {"bearer": []}],
        "parameters": [
          {"name": "limit", "in": "query", "schema": {"type": "integer"}},
          {"name": "mode", "in": "query", "schema": {"type": "string", "enum": ["a", "b"]}},
          {"name": "X-Trace", "in": "header", "schema": {"type": "string", "pattern": "^t-"}},
          {"name": "sid", "in": "cookie", "schema": {"type": "string", "minLength": 2}}],
        "requestBody": {"required": true, "content": {
          "application/json": {"schema": {"$ref": "#/components/schemas/Thing"}}}}
      }
    }
  },
  "components": {
    "securitySchemes": {
      "key": {"type": "apiKey", "in": "header", "name": "X-Key"},
      "bearer": {"type": "http", "scheme": "bearer"}},
    "schemas": {
      "Thing": {"type": "object", "required": ["name", "kind"], "properties": {
        "name": {"type": "string", "minLength": 1},
        "kind": {"type": "string", "enum": ["x", "y"]},
        "tags": {"type": "array", "items": {"type": "string", "maxLength": 2}},
        "inner": {"type": "object", "required": ["v"], "properties": {"v": {"type": "integer"}}}}}
    }
  }
})";

// Each test gets its own router and options, so a change to opts_ does not leak into the next one.
// The default is first-failure mode.
class ValidateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = Document::Load(kDoc);
    ASSERT_TRUE(doc) << doc.error().Message();
    auto router = Router::New(*doc);
    ASSERT_TRUE(router) << router.error().Message();
    router_.emplace(std::move(*router));
    // Accepts the `bearer` scheme, whose type is http, and refuses `key`. With these as two
    // alternatives, requests pass security through the second one unless a test replaces the hook.
    opts_.authentication = [](const Context&, const AuthenticationInput& in) -> Status {
      if (in.scheme.type == "http") return {};
      return Failf("no {}", in.scheme_name);
    };
  }

  // Always a POST. The strings are taken by value and live until the return, which the views in
  // RequestInput depend on.
  Status Run(std::string path, std::string query, std::multimap<std::string, std::string> headers,
             std::optional<std::string> body) {
    auto route = router_->FindRoute("POST", path);
    if (!route) return Fail(route.error());
    RequestInput in;
    in.method = "POST";
    in.path = path;
    in.raw_query = query;
    // The multimap's keys are const and its nodes are not contiguous, so the fields are copied
    // into a vector that the span can cover. They arrive sorted by name, not in the order a test
    // added them.
    const std::vector<std::pair<std::string, std::string>> fields(headers.begin(), headers.end());
    in.headers = fields;
    if (body) in.read_body = [&body]() -> Result<std::string_view> { return *body; };
    return ValidateRequest(Context::Background(), in, *route, opts_);
  }

  std::multimap<std::string, std::string> JSONHeaders() {
    // The charset parameter makes the tests that use these headers depend on the media type being
    // compared without it.
    return {{"Content-Type", "application/json; charset=utf-8"}};
  }

  std::optional<Router> router_;
  Options opts_;
};

TEST_F(ValidateTest, AValidRequestPasses) {
  auto headers = JSONHeaders();
  headers.emplace("X-Trace", "t-1");
  // `sid` is the second cookie on the line, so finding it means skipping the blank after the
  // semicolon.
  headers.emplace("Cookie", "a=1; sid=xyz");
  auto st = Run("/items/abc", "limit=5&mode=a", headers,
                R"({"name":"n","kind":"x","tags":["ab"],"inner":{"v":1},"extra":true})");
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(ValidateTest, MultiErrorModeReportsEveryFailureInOrder) {
  opts_.multi_error = true;
  // Without a hook each of the two alternatives fails with the same text, which is why the message
  // below repeats it.
  opts_.authentication = nullptr;
  auto headers = JSONHeaders();
  headers.emplace("X-Trace", "nope");
  // Six failures follow: security, `id`, `limit`, `mode`, `X-Trace` and the body. The missing
  // `sid` cookie is optional and adds none.
  auto st = Run("/items/ABCD", "limit=x&mode=c", headers,
                R"({"name":"","kind":"z","tags":["abc",5],"inner":{}})");
  ASSERT_FALSE(st);
  ASSERT_TRUE(OwnInfo<MultiErrorInfo>(st.error()));
  const auto& members = st.error().Causes();
  ASSERT_EQ(members.size(), 6u) << st.error().Message();

  EXPECT_EQ(
      members[0].Message(),
      "security requirements failed: missing AuthenticationFunc | missing AuthenticationFunc");
  EXPECT_TRUE(OwnInfo<SecurityRequirementsErrorInfo>(members[0]));

  // The path parameter: both of its failures, each a schema error.
  const RequestErrorInfo* id = OwnInfo<RequestErrorInfo>(members[1]);
  ASSERT_TRUE(id && id->parameter_name);
  EXPECT_EQ(*id->parameter_name, "id");
  EXPECT_EQ(id->parameter_in, ParameterIn::kPath);
  // The parameter's own error holds one inner MultiError, and that one holds the schema errors.
  // "ABCD" is longer than 3 and has capitals, so there are two.
  const Error& id_inner = members[1].Causes().at(0);
  ASSERT_TRUE(OwnInfo<MultiErrorInfo>(id_inner));
  ASSERT_EQ(id_inner.Causes().size(), 2u);
  EXPECT_EQ(id_inner.Causes()[0].As<SchemaErrorInfo>()->reason, "maximum string length is 3");
  EXPECT_EQ(id_inner.Causes()[1].As<SchemaErrorInfo>()->reason,
            "string doesn't match the regular expression \"^[a-z]+$\"");

  // "x" fails while being decoded, before the schema is applied, so the text speaks of an invalid
  // integer and not of a wrong type.
  EXPECT_EQ(members[2].Message(),
            "parameter \"limit\" in query has an error: value x: an invalid integer");
  EXPECT_EQ(members[3].Message(),
            "parameter \"mode\" in query has an error: value is not one of the allowed values "
            "[\"a\",\"b\"]");
  EXPECT_EQ(members[4].As<RequestErrorInfo>()->parameter_in, ParameterIn::kHeader);

  // The body: one schema error per failing value, with its JSON pointer,
  // members in name order and the missing members last.
  const RequestErrorInfo* body = OwnInfo<RequestErrorInfo>(members[5]);
  ASSERT_TRUE(body && body->request_body);
  // The reason ends with the reference of the schema, so a reader can tell which component was not
  // met.
  EXPECT_EQ(body->reason, "doesn't match schema #/components/schemas/Thing");
  const Error& inner = members[5].Causes().at(0);
  std::vector<std::pair<std::string, std::string>> got;
  for (const Error& e : inner.Causes()) {
    const SchemaErrorInfo* s = OwnInfo<SchemaErrorInfo>(e);
    ASSERT_TRUE(s) << e.Message();
    // Joins the pointer's parts, so the first item of `tags` reads "tags/0".
    got.emplace_back(fmt::format("{}", fmt::join(s->json_pointer, "/")), s->reason);
  }
  // The missing `v` appears under `inner`, ahead of `kind`, because it belongs to the nested
  // object. Both bad items of `tags` are listed, the long string and the number.
  std::vector<std::pair<std::string, std::string>> want = {
      {"inner/v", "property \"v\" is missing"},
      {"kind", "value is not one of the allowed values [\"x\",\"y\"]"},
      {"name", "minimum string length is 1"},
      {"tags/0", "maximum string length is 2"},
      {"tags/1", "value must be a string"},
  };
  EXPECT_EQ(got, want);
}

TEST_F(ValidateTest, FirstFailureModeStopsAtTheFirst) {
  // `limit` and the body are wrong too, but the path item's parameters are checked before them. Of
  // the two faults in "ABCD" the length is reported and the pattern is not.
  auto st = Run("/items/ABCD", "limit=x", JSONHeaders(), "{}");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "parameter \"id\" in path has an error: maximum string length is 3");
  // First-failure mode returns the parameter's error itself, without a MultiError around it.
  EXPECT_FALSE(OwnInfo<MultiErrorInfo>(st.error()));

  // A nested failure names its place.
  st = Run("/items/abc", "", JSONHeaders(), R"({"name":"n","kind":"x","inner":{"v":"1"}})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "request body has an error: doesn't match schema #/components/schemas/Thing: "
            "Error at \"/inner/v\": value must be an integer");
}

// Objects past the size that is scanned member by member go through an
// index; what fails must not depend on the way taken.
TEST_F(ValidateTest, ObjectsOfAnySizeFailAlike) {
  opts_.multi_error = true;
  // `v` and `name` appear twice, first with a good value and then with a bad one. The errors
  // expected below come from the second, so the last of repeated members counts, and it must do so
  // on both ways through.
  const std::string members = R"("tags":["abc"],"name":"n","inner":{"v":1,"v":"x"},"name":"")";
  std::string padding;
  // Adds 20 members that the schema does not name, which themselves cause no failure. With the
  // four others the large object has 24.
  for (int i = 0; i < 20; ++i) padding += fmt::format(R"("pad{}":{},)", i, i);
  auto small = Run("/items/abc", "", JSONHeaders(), "{" + members + "}");
  auto large = Run("/items/abc", "", JSONHeaders(), "{" + padding + members + "}");
  ASSERT_FALSE(small);
  ASSERT_FALSE(large);
  EXPECT_EQ(small.error().Message(), large.error().Message());
  // The order follows the names, inner, name, tags, and not the order in the body; the missing
  // `kind` comes after them.
  EXPECT_EQ(small.error().Message(),
            "request body has an error: doesn't match schema #/components/schemas/Thing: "
            "Error at \"/inner/v\": value must be an integer | Error at \"/name\": minimum "
            "string length is 1 | Error at \"/tags/0\": maximum string length is 2 | Error at "
            "\"/kind\": property \"kind\" is missing");
}

// Security and parameters pass in each case, so the body's error is the first failure and its text
// can be compared whole.
TEST_F(ValidateTest, BodyFailures) {
  struct Case {
    std::string name;
    std::multimap<std::string, std::string> headers;
    std::optional<std::string> body;
    std::string want;
  } cases[] = {
      {"no body", JSONHeaders(), std::nullopt,
       "request body has an error: value is required but missing"},
      {"empty body", JSONHeaders(), "", "request body has an error: value is required but missing"},
      {"text body",
       {{"Content-Type", "text/plain"}},
       "{}",
       "request body has an error: header Content-Type has unexpected value \"text/plain\""},
      {"no content type",
       {},
       "{}",
       "request body has an error: header Content-Type has unexpected value \"\""},
      {"malformed JSON", JSONHeaders(), "{\"name\":",
       "request body has an error: failed to decode request body: body is not valid JSON"},
      {"trailing garbage", JSONHeaders(), "{} x",
       "request body has an error: failed to decode request body: body is not valid JSON"},
      {"not an object", JSONHeaders(), "[]",
       "request body has an error: doesn't match schema #/components/schemas/Thing: value must be "
       "an object"},
  };
  for (const Case& c : cases) {
    auto st = Run("/items/abc", "", c.headers, c.body);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Message(), c.want) << c.name;
    // The flag marks the failure as the body's, so callers need not search the text for it.
    EXPECT_TRUE(OwnInfo<RequestErrorInfo>(st.error())->request_body) << c.name;
  }
  // Media types compare without regard to case and parameters.
  auto st = Run("/items/abc", "", {{"Content-Type", "Application/JSON;charset=UTF-8"}},
                R"({"name":"n","kind":"y"})");
  EXPECT_TRUE(st) << st.error().Message();
}

TEST_F(ValidateTest, BodyReadFailureKeepsItsCause) {
  auto route = router_->FindRoute("POST", "/items/abc");
  ASSERT_TRUE(route);
  Error too_large("body too large");
  RequestInput in;
  in.method = "POST";
  in.path = "/items/abc";
  // The request carries no headers, yet the read failure is what gets reported, since reading
  // comes before the look at Content-Type. Captured by reference, too_large is the same error that
  // the check below looks for.
  in.read_body = [&]() -> Result<std::string_view> { return Fail(too_large); };
  opts_.multi_error = true;
  auto st = ValidateRequest(Context::Background(), in, *route, opts_);
  ASSERT_FALSE(st);
  // Is must find the original error through two layers, the request error and the MultiError
  // around it, so callers can still recognise a size limit.
  EXPECT_TRUE(st.error().Is(too_large));
  EXPECT_EQ(st.error().Causes().at(0).Message(),
            "request body has an error: reading failed: body too large");
}

TEST_F(ValidateTest, SecurityAlternatives) {
  // The second alternative (bearer) passes in the fixture's hook.
  EXPECT_TRUE(Run("/items/abc", "", JSONHeaders(), R"({"name":"n","kind":"x"})"));

  // Refuses both schemes, so the error lists one failure per alternative in document order. The
  // line break and tab in the text must come through unescaped.
  opts_.authentication = [](const Context&, const AuthenticationInput& in) -> Status {
    return Failf("no {} in\n\theader", in.scheme_name);
  };
  auto st = Run("/items/abc", "", JSONHeaders(), R"({"name":"n","kind":"x"})");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "security requirements failed: no key in\n\theader | no bearer in\n\theader");
}

TEST_F(ValidateTest, ParameterValueEdges) {
  auto body = std::optional<std::string>(R"({"name":"n","kind":"x"})");
  // `mode=` is present but empty, so it is refused before the allowed values are compared.
  auto st = Run("/items/abc", "mode=", JSONHeaders(), body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "parameter \"mode\" in query has an error: empty value is not allowed");

  // The message quotes the three characters of the bad escape, not the whole value.
  st = Run("/items/abc", "mode=%zz", JSONHeaders(), body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "parameter \"mode\" in query has an error: invalid URL escape \"%zz\"");

  // "+" and escapes decode before checking; the first of repeated values counts.
  EXPECT_FALSE(Run("/items/abc", "limit=+7", JSONHeaders(), body));  // " 7": no integer
  // %62 decodes to "b", which is allowed. The later "zzz" would fail if it were looked at.
  EXPECT_TRUE(Run("/items/abc", "mode=%62&mode=zzz&limit=7", JSONHeaders(), body));

  auto headers = JSONHeaders();
  // `sid` has one character where two are required.
  headers.emplace("Cookie", "sid=x");
  st = Run("/items/abc", "", headers, body);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Message(),
            "parameter \"sid\" in cookie has an error: minimum string length is 2");
}

TEST(ValidateValueTest, CountsCodePointsNotBytes) {
  auto doc = Document::Load(R"({"openapi":"3.0.0","paths":{"/a":{"post":{"requestBody":{"content":
      {"application/json":{"schema":{"type":"string","minLength":2,"maxLength":3}}}}}}}})");
  ASSERT_TRUE(doc) << doc.error().Message();
  // Follows the first path, operation and media type down to the schema. The reference points into
  // the document, so `doc` must stay alive while it is used.
  const Schema& s = *(*doc)->paths()[0].operations[0].request_body->content[0].schema;
  // Five bytes but three code points: counted in bytes it would break the maximum of 3.
  EXPECT_TRUE(ValidateValue(s, json::Value::String("\xc3\xa9t\xc3\xa9"), true));  // "été": 3
  // Four bytes but one code point, which is below the minimum of 2.
  EXPECT_FALSE(ValidateValue(s, json::Value::String("\xf0\x9f\x98\x80"), true));  // one emoji
  EXPECT_FALSE(ValidateValue(s, json::Value::String("abcd"), true));
  EXPECT_FALSE(ValidateValue(s, json::Value(), true));  // null, not nullable
}

}  // namespace
}  // namespace brenvix::openapi
