// Server URL prefixes, numeric bounds and url-encoded form bodies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "platform/openapi/document.h"
#include "platform/openapi/errors.h"
#include "platform/openapi/router.h"
#include "platform/openapi/validate.h"

namespace brenvix::openapi {
namespace {

// The second server URL is absolute and ends in a slash, so the prefix test shows what is left of
// such a URL. In the form schema `one` and the items of `tags` may hold one character at most, so
// whether a request passes tells which values of a repeated name the decoder kept.
constexpr std::string_view kDoc = R"({
  "openapi": "3.0.3",
  "info": {"title": "t", "version": "1"},
  "servers": [{"url": "/api"}, {"url": "https://example.test/v2/"}],
  "paths": {
    "/things/{id}": {
      "get": {"parameters": [
        {"name": "id", "in": "path", "required": true, "schema": {"type": "string"}},
        {"name": "n", "in": "query",
         "schema": {"type": "integer", "format": "int32", "minimum": 1, "maximum": 9}}]},
      "post": {"requestBody": {"required": true, "content": {
        "application/x-www-form-urlencoded": {"schema": {"type": "object", "required": ["jwt"],
          "properties": {"jwt": {"type": "string"}, "one": {"type": "string", "maxLength": 1},
                         "tags": {"type": "array", "items": {"type": "string", "maxLength": 1}}}}}}}}
    }
  }
})";

// The document declares no security, so Run can leave the authentication hook unset and still get
// as far as the parameters and the body.
class ServersFormsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto doc = Document::Load(kDoc);
    ASSERT_TRUE(doc) << doc.error().Message();
    auto router = Router::New(*doc);
    ASSERT_TRUE(router) << router.error().Message();
    // A failed ASSERT above leaves SetUp early, and gtest then skips the test body, so tests may
    // dereference router_ without a check.
    router_.emplace(std::move(*router));
  }

  // An unknown path returns the router's error before any validation. An empty content_type sends
  // no header at all, and a nullopt body leaves read_body unset.
  Status Run(std::string_view method, std::string_view path, std::string_view query,
             std::string content_type = "", std::optional<std::string> body = std::nullopt) {
    auto route = router_->FindRoute(method, path);
    if (!route) return Fail(route.error());
    RequestInput in;
    in.method = method;
    in.path = path;
    in.raw_query = query;
    std::vector<std::pair<std::string, std::string>> headers;
    if (!content_type.empty()) headers.emplace_back("Content-Type", content_type);
    // The span points into the local vector and the reader below returns a view into `body`, so
    // both must live until ValidateRequest returns.
    in.headers = headers;
    if (body) in.read_body = [&body]() -> Result<std::string_view> { return *body; };
    Options opts;
    // Failures come wrapped in a MultiError here, so the tests look for a fragment of the message
    // and not for the whole text.
    opts.multi_error = true;
    return ValidateRequest(Context::Background(), in, *route, opts);
  }

  std::optional<Router> router_;
};

TEST_F(ServersFormsTest, PathsLiveUnderEachServerPath) {
  EXPECT_EQ(router_->document().server_paths(), (std::vector<std::string>{"/api", "/v2"}));
  EXPECT_TRUE(router_->FindRoute("GET", "/api/things/a"));
  EXPECT_TRUE(router_->FindRoute("GET", "/v2/things/a"));
  auto bare = router_->FindRoute("GET", "/things/a");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().Message(), kNoMatchingOperation);
  // The escaped slash does not split the segment, and the router hands the value back exactly as
  // it stood in the path, without decoding it.
  auto route = router_->FindRoute("GET", "/api/things/a%2Fb");
  ASSERT_TRUE(route);
  EXPECT_EQ(*route->PathParam("id"), "a%2Fb");
}

TEST_F(ServersFormsTest, WithoutServersPathsStandAlone) {
  auto doc = Document::Load(R"({"openapi":"3.0.3","paths":{"/x":{"get":{}}}})");
  ASSERT_TRUE(doc);
  // A document without servers has one empty prefix, not an empty list.
  EXPECT_EQ((*doc)->server_paths(), std::vector<std::string>{""});
  auto router = Router::New(*doc);
  ASSERT_TRUE(router);
  EXPECT_TRUE(router->FindRoute("GET", "/x"));
}

TEST_F(ServersFormsTest, IntegerBounds) {
  // Both bounds are inclusive: 1 and 9 pass, 0 and 10 fail.
  EXPECT_TRUE(Run("GET", "/api/things/a", "n=1"));
  EXPECT_TRUE(Run("GET", "/api/things/a", "n=9"));
  auto low = Run("GET", "/api/things/a", "n=0");
  ASSERT_FALSE(low);
  EXPECT_NE(low.error().Message().find("number must be at least 1"), std::string::npos)
      << low.error().Message();
  auto high = Run("GET", "/api/things/a", "n=10");
  ASSERT_FALSE(high);
  EXPECT_NE(high.error().Message().find("number must be at most 9"), std::string::npos)
      << high.error().Message();
}

TEST_F(ServersFormsTest, FormBodies) {
  const std::string form = "application/x-www-form-urlencoded";
  EXPECT_TRUE(Run("POST", "/api/things/a", "", form, "jwt=a.b.c"));
  // An empty `jwt` still counts as present, and its schema sets no minimum length. The two `tags`
  // pass because each item has one character.
  EXPECT_TRUE(Run("POST", "/api/things/a", "", form + "; charset=utf-8", "jwt=&tags=x&tags=y"));

  auto missing = Run("POST", "/api/things/a", "", form, "other=1");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("property \"jwt\" is missing"), std::string::npos)
      << missing.error().Message();

  auto each_item = Run("POST", "/api/things/a", "", form, "jwt=x&tags=ok&tags=toolong");
  ASSERT_FALSE(each_item);
  EXPECT_NE(each_item.error().Message().find("maximum string length is 1"), std::string::npos)
      << each_item.error().Message();

  // The escape fails in DecodeForm, so the schema is not consulted and the message speaks of
  // decoding.
  auto bad_escape = Run("POST", "/api/things/a", "", form, "jwt=%zz");
  ASSERT_FALSE(bad_escape);
  EXPECT_NE(bad_escape.error().Message().find("failed to decode request body"), std::string::npos)
      << bad_escape.error().Message();
}

// A repeated name keeps its first value unless its property is an array,
// which keeps every value in order; the answer is the same whether the
// repeats stand together or far apart among many other names.
TEST_F(ServersFormsTest, RepeatedFormNames) {
  const std::string form = "application/x-www-form-urlencoded";
  std::string many;
  // Adds 20000 distinct names, n0 to n19999, to stand between the repeats.
  for (int i = 0; i < 20000; ++i) many += fmt::format("n{}=v&", i);
  // In the first row `one` keeps "a" and drops "toolong", so the body passes; with the two
  // swapped, the kept value breaks the limit of 1. For `tags` one long item anywhere is enough to
  // fail.
  const struct {
    std::string body;
    bool passes;
  } rows[] = {
      {"jwt=x&one=a&one=toolong", true},
      {"jwt=x&one=toolong&one=a", false},
      {"jwt=x&tags=a&tags=b&tags=c", true},
      {"jwt=x&tags=a&tags=b&tags=toolong", false},
      {"one=a&" + many + "jwt=x&one=toolong", true},
      {"one=toolong&" + many + "jwt=x&one=a", false},
      {"tags=a&" + many + "jwt=x&tags=toolong", false},
      {many + "jwt=", true},
      {many + "other=1", false},
  };
  for (const auto& row : rows) {
    // The padded bodies run to well over 100,000 characters, so the trace shows just the start.
    SCOPED_TRACE(row.body.substr(0, 40));
    auto st = Run("POST", "/api/things/a", "", form, row.body);
    EXPECT_EQ(st.has_value(), row.passes) << (st ? "" : st.error().Message());
  }
}

}  // namespace
}  // namespace brenvix::openapi
