/*
 * These tests pin down how one API call turns its parameters into a request and an answer into a
 * result or an error. The fixture's server asks a replaceable function for each answer, so a test
 * sets the answer, makes the call, and inspects both the outcome and the request recorded last.
 * Separate tests at the end cover the headers carried in a context, the strict JSON decoder and
 * the texts of the error values.
 */
#include <gtest/gtest.h>

#include "client/xrm/strict_decoder.h"
#include "client/xrm/test_support.h"

namespace xrm {
namespace {

using testing::ClientFor;
using testing::FakeResponse;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::RecordedRequest;

// The default name serves as a marker: as long as it reads "untouched", no decoder has written to
// the object.
struct Thing {
  std::string name = "untouched";
};
// The decoding step behind DecodeInto for this type. Null and an object without "name" both
// succeed and leave out unchanged; any other kind of value fails, and its text ends up in the
// call's error.
brenvix::Status ReadJson(const JsonValue& v, Thing& out) {
  if (v.IsNull()) return {};
  if (!v.IsObject()) return brenvix::Failf("not an object");
  if (const JsonValue* n = v.Find("name")) out.name = n->AsString();
  return {};
}

class CallAPITest : public ::testing::Test {
 protected:
  // The handler looks up answer_ through this at each request and not when it is built. That is
  // why it may be declared before answer_, and why assigning a new function in a test takes effect
  // from the next call on.
  FakeServer server_{[this](const RecordedRequest& r) { return answer_(r); }};
  std::function<FakeResponse(const RecordedRequest&)> answer_ = [](const RecordedRequest&) {
    return JsonAnswer(200, R"({"name":"from server"})");
  };
  // Has to follow server_, since members are built in order of declaration and the client needs a
  // server that exists.
  std::shared_ptr<APIClient> client_ = ClientFor(server_, {WithNoAuthorization()});
  brenvix::Context ctx_ = brenvix::Context::Background();
};

// Each method is given the same body, so an empty body on the server's side means that the client
// left it out.
TEST_F(CallAPITest, BodyOnlyForPostPutPatch) {
  for (std::string method : {"GET", "DELETE", "HEAD", "POST", "PUT", "PATCH"}) {
    CallParams p{.path = "/v1/things", .method = method, .body = std::string(R"({"a":1})")};
    p.headers["Content-Type"] = "application/json";
    // An answer to HEAD carries no body, so this one must not need decoding. The swap stays in
    // force for the POST, PUT and PATCH rounds, which is harmless as only the sent request is
    // checked.
    if (method == "HEAD") answer_ = [](const RecordedRequest&) { return JsonAnswer(204, ""); };
    client_->CallAPI(ctx_, p);
    RecordedRequest sent = server_.Requests().back();
    bool with_body = method == "POST" || method == "PUT" || method == "PATCH";
    EXPECT_EQ(sent.body, with_body ? R"({"a":1})" : "") << method;
    EXPECT_EQ(sent.method, method);
  }
}

// Walks one client through the kinds of answer in turn. The order matters for t: it must stay
// "untouched" through the 204, the 404 and the null, before the first object with a name fills it.
TEST_F(CallAPITest, OutcomesByStatus) {
  // 204 with a body: success, body not decoded, result untouched.
  answer_ = [](const RecordedRequest&) {
    FakeResponse r;
    r.status = 204;
    return r;
  };
  Thing t;
  CallResult r =
      client_->CallAPI(ctx_, CallParams{.path = "/x", .method = "GET", .result = DecodeInto(t)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.response->status, 204);
  EXPECT_EQ(t.name, "untouched");

  // 200 with an empty body and no result: the body must still be JSON. The
  // answer stays beside the error, its status on the error too.
  answer_ = [](const RecordedRequest&) { return JsonAnswer(200, ""); };
  r = client_->CallAPI(ctx_, CallParams{.path = "/x", .method = "GET"});
  ASSERT_FALSE(r.ok());
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->status, 200);
  EXPECT_EQ(StatusCodeOf(*r.error), 200);
  EXPECT_TRUE(r.error->Message().starts_with("error unmarshalling the raw HTTP response body: "));

  // 404: the response comes back with its body for the typed error.
  answer_ = [](const RecordedRequest&) { return JsonAnswer(404, R"({"message":"gone"})"); };
  r = client_->CallAPI(ctx_, CallParams{.path = "/x", .method = "GET", .result = DecodeInto(t)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "non-successful status code: 404");
  EXPECT_EQ(StatusCodeOf(*r.error), 404);
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->body, R"({"message":"gone"})");
  // The result callback does not run for a failed status, although the body is valid JSON.
  EXPECT_EQ(t.name, "untouched");

  // JSON null leaves the result as it was; an object fills it.
  answer_ = [](const RecordedRequest&) { return JsonAnswer(200, "null"); };
  r = client_->CallAPI(ctx_, CallParams{.path = "/x", .method = "GET", .result = DecodeInto(t)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(t.name, "untouched");
  answer_ = [](const RecordedRequest&) { return JsonAnswer(200, R"({"name":"n1"})"); };
  r = client_->CallAPI(ctx_, CallParams{.path = "/x", .method = "GET", .result = DecodeInto(t)});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(t.name, "n1");
  EXPECT_EQ(r.response->body, R"({"name":"n1"})");

  // A body of the wrong shape.
  answer_ = [](const RecordedRequest&) { return JsonAnswer(200, "[1]"); };
  r = client_->CallAPI(ctx_, CallParams{.path = "/x", .method = "GET", .result = DecodeInto(t)});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "error unmarshalling the raw HTTP response body: not an object");
  ASSERT_TRUE(r.response.has_value());
  EXPECT_EQ(r.response->body, "[1]");

  // No answer, no status.
  answer_ = [](const RecordedRequest&) {
    FakeResponse dropped;
    // Drops the connection with no answer at all, so there is no response to attach and the status
    // code of the error is 0.
    dropped.drop = true;
    return dropped;
  };
  r = client_->CallAPI(ctx_, CallParams{.path = "/x", .method = "GET"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response.has_value());
  EXPECT_EQ(StatusCodeOf(*r.error), 0);
}

TEST_F(CallAPITest, UrlQueryAndHeaders) {
  // The path is already escaped and lacks its leading slash: "%20" must arrive as it is, not as
  // "%2520", and the slash must be added.
  CallParams p{.path = "v1/teams/a%20b/things", .method = "GET"};
  // The format decides how a list is laid out: "csv" joins the items into one value, a,b,c, while
  // "multi" repeats the key, giving id=1 and id=2. A map becomes one bracketed key per entry, so x
  // under filter is filter[x].
  ParameterAddToHeaderOrQuery(p.query, "tag", std::vector<std::string>{"a", "b", "c"}, "csv");
  ParameterAddToHeaderOrQuery(p.query, "id", std::vector<std::string>{"1", "2"}, "multi");
  ParameterAddToHeaderOrQuery(p.query, "filter", std::map<std::string, std::string>{{"x", "1 2"}},
                              "");
  ParameterAddToHeaderOrQuery(p.query, "limit", 25, "");
  p.headers["Accept"] = "application/json";
  ParameterAddToHeaderOrQuery(p.headers, "X-Count", 3.5, "");
  // A context header wins over the operation's header of the same name.
  brenvix::Context ctx = WithContextHeaders(ctx_, {{"Accept", "text/csv"}, {"X-Trace", "t1"}});
  ASSERT_TRUE(client_->CallAPI(ctx, p).ok());
  RecordedRequest sent = server_.Requests().back();
  // Keys come out in alphabetical order and not in the order they were added. In values, a blank
  // turns into "+" and a comma into "%2C".
  EXPECT_EQ(sent.target,
            "/v1/teams/a%20b/things?filter%5Bx%5D=1+2&id=1&id=2&limit=25&tag=a%2Cb%2Cc");
  // Comparing the whole list shows that the context's value replaces the operation's, with no
  // second Accept line.
  EXPECT_EQ(sent.HeaderValues("Accept"), (std::vector<std::string>{"text/csv"}));
  EXPECT_EQ(sent.Header("X-Trace"), "t1");
  EXPECT_EQ(sent.Header("X-Count"), "3.5");
  // No body, no Content-Type: no Accept of the client's own either.
  ASSERT_TRUE(client_->CallAPI(ctx_, CallParams{.path = "/y", .method = "GET"}).ok());
  EXPECT_FALSE(server_.Requests().back().HasHeader("Accept"));
  EXPECT_FALSE(server_.Requests().back().HasHeader("Content-Type"));
}

TEST_F(CallAPITest, HostPathPrefixAndTrailingSlash) {
  // The host ends in a slash and the path begins with one; the join must leave a single slash
  // between "/api" and "v1".
  auto prefixed =
      ClientFor(server_, {WithNoAuthorization(), WithHost(server_.BaseUrl() + "/api/")});
  ASSERT_TRUE(prefixed->CallAPI(ctx_, CallParams{.path = "/v1/x", .method = "GET"}).ok());
  EXPECT_EQ(server_.Requests().back().target, "/api/v1/x");
}

TEST(ContextHeadersTest, CopiesAndEmptyDefault) {
  EXPECT_TRUE(HeadersFromCtx(brenvix::Context::Background()).empty());
  brenvix::Context ctx = WithContextHeaders(brenvix::Context::Background(), {{"A", "1"}});
  // HeadersFromCtx returns a map of its own, so changing it must not alter what later readers of
  // the same context get.
  auto copy = HeadersFromCtx(ctx);
  copy["A"] = "changed";
  EXPECT_EQ(HeadersFromCtx(ctx).at("A"), "1");
  // A value of another type under this key is not taken for headers; the result is empty, as with
  // a bare context.
  brenvix::Context other =
      brenvix::Context::Background().WithValue("xrm.ctxHeadersKey", std::string("not a map"));
  EXPECT_TRUE(HeadersFromCtx(other).empty());
}

TEST(StrictDecoderTest, RefusesUndeclaredKeys) {
  const std::string_view declared[] = {"kind", "name"};
  // "Kind" is accepted for the declared "kind", so letter case does not count when keys are
  // matched.
  auto ok = NewStrictDecoder(R"({"Kind":"a","name":"b"})").Decode(declared);
  ASSERT_TRUE(ok.has_value());
  auto bad = NewStrictDecoder(R"({"kind":"a","extra":1})").Decode(declared);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "unknown field \"extra\"");
  JsonObject any;
  // Decoding into an open object accepts any key. The repeated "x" keeps its last value, 2, and
  // "y" counts although it is null, which makes two entries.
  ASSERT_TRUE(NewStrictDecoder(R"({"x":1,"x":2,"y":null})").Decode(any).has_value());
  EXPECT_EQ(any.size(), 2u);
  EXPECT_EQ(any.at("x").AsInt(), 2);
  // The root must be an object, and text that breaks off early is an error even when no unknown
  // key was seen.
  EXPECT_FALSE(NewStrictDecoder("[1]").Decode(any).has_value());
  EXPECT_FALSE(NewStrictDecoder("{").Decode(declared).has_value());
}

TEST(ErrorValuesTest, Texts) {
  APIError e{"boom", {{"a", "x"}, {"b", "y"}}};
  EXPECT_EQ(e.Error(), "boom");
  EXPECT_EQ(e.AsError().Message(), "boom");
  // The typed error survives the conversion to a general one, so callers can get its field errors
  // back.
  ASSERT_NE(e.AsError().As<APIError>(), nullptr);
  EXPECT_EQ(e.AsError().As<APIError>()->Errors.size(), 2u);
  ErrNonDefaultResponse n{409, std::string("body"), "string", {}};
  EXPECT_EQ(n.Error(), "got http status code 409, providing non-default result");
  ASSERT_NE(n.AsError().As<ErrNonDefaultResponse>(), nullptr);
  // An empty Errors map is left out of the JSON altogether and not written as an empty object.
  auto w = WriteJson(APIError{"m", {}});
  ASSERT_TRUE(w.has_value());
  EXPECT_EQ(brenvix::json::Encode(*w), R"({"message":"m"})");
}

}  // namespace
}  // namespace xrm
