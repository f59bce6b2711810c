/*
 * Runs SyncServerRaw against a fake server and checks the request it sends, the outcome it builds
 * and the span it records. A test stores the next answer in the fixture and then calls Sync; the
 * server hands out that answer for each request until it is replaced. The failure cases look at
 * both the message text and the concrete type held in the error. The tracer is shared by the whole
 * process, so the telemetry test installs its own and puts a no-op one back.
 */
#include <gtest/gtest.h>

#include "client/xrm/models/error_bodies.h"
#include "client/xrm/models/server_agent.h"
#include "client/xrm/models/unauthorized_and_unavailable_bodies.h"
#include "client/xrm/test_support.h"
#include "tel/tracer.h"

namespace xrm {
namespace {

using testing::ClientFor;
using testing::FakeResponse;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::RecordedRequest;

// An empty content type leaves the header out altogether, which is how the tests produce an answer
// without one.
FakeResponse Answer(int status, std::string content_type, std::string body) {
  FakeResponse r;
  r.status = status;
  if (!content_type.empty()) r.headers = {{"Content-Type", content_type}};
  r.body = std::move(body);
  return r;
}

// Member order matters: the client is built from the server, and the server's handler reads the
// answer, so each is declared after what it uses and destroyed before it.
class ServerSyncTest : public ::testing::Test {
 protected:
  FakeResponse answer_;
  // The handler reads answer_ at the time of the request, so assigning it between two calls
  // changes the next answer without a new server.
  FakeServer server_{[this](const RecordedRequest&) { return answer_; }};
  std::shared_ptr<APIClient> client_ = ClientFor(server_, {WithBVXToken("bvx")});

  // Fixes the protocol at "v2". The defaults leave version and have unset, which is different from
  // passing empty texts.
  ServerSyncOutcome Sync(std::optional<std::string> version = std::nullopt,
                         std::optional<std::string> have = std::nullopt) {
    return client_->SyncServerRaw(brenvix::Context::Background(), "v2", version, have);
  }
};

// Records the names of the spans started and whether each was ended.
class RecordingTracer final : public brenvix::tel::Tracer {
 public:
  // Keeps just the name and the ended flag; the context, error and tag calls do nothing, so these
  // tests make no statement about them.
  struct Span final : brenvix::tel::Span {
    std::string name;
    bool ended = false;
    std::optional<brenvix::tel::SpanContext> Context() const override { return std::nullopt; }
    void End() override { ended = true; }
    void SetError(const std::optional<brenvix::Error>&) override {}
    void SetTag(brenvix::tel::Tag) override {}
  };
  std::shared_ptr<brenvix::tel::Span> SpanFromContext(const brenvix::Context&) const override {
    return nullptr;
  }
  std::pair<brenvix::Context, std::shared_ptr<brenvix::tel::Span>> StartSpan(
      const brenvix::Context& ctx, std::string_view name) const override {
    // The list and the caller share one span object, so the flag set by End during the call can be
    // read here afterwards.
    auto span = std::make_shared<Span>();
    span->name = std::string(name);
    spans.push_back(span);
    return {ctx, span};
  }
  // Mutable because StartSpan is const in the tracer interface but has to record the span.
  mutable std::vector<std::shared_ptr<Span>> spans;
};

TEST_F(ServerSyncTest, OneSpanPerCallWhenTelemetryIsOn) {
  auto tracer = std::make_shared<RecordingTracer>();
  brenvix::tel::SetGlobalTracer(tracer);
  answer_ = Answer(404, "", "");  // a failed call ends its span too
  // client_ is created without a telemetry option and still yields a span, so this covers the
  // default setting as well.
  Sync();
  ASSERT_EQ(tracer->spans.size(), 1u);
  EXPECT_EQ(tracer->spans[0]->name, "serveragentapi.syncServer");
  EXPECT_TRUE(tracer->spans[0]->ended);

  // The same tracer stays installed, so an unchanged count of 1 shows that the client setting
  // alone suppresses the span.
  auto quiet = ClientFor(server_, {WithBVXToken("bvx"), WithTelemetry(false)});
  quiet->SyncServerRaw(brenvix::Context::Background(), "v2", std::nullopt, std::nullopt);
  EXPECT_EQ(tracer->spans.size(), 1u);
  // Without this, tests running later in the process would go on recording into this tracer.
  brenvix::tel::SetGlobalTracer(brenvix::tel::NewNoopTracer());
}

TEST_F(ServerSyncTest, Request) {
  answer_ = Answer(204, "", "");
  Sync();
  RecordedRequest sent = server_.Requests().back();
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.target, "/v1/server_sync");
  // Unset optional values are left out of the body, not sent as null.
  EXPECT_EQ(sent.body, R"({"protocol":"v2"})");
  EXPECT_EQ(sent.Header("Content-Type"), "application/json");
  EXPECT_EQ(sent.Header("Accept"), "application/json, application/qdx-patch-v1");
  EXPECT_EQ(sent.Header("X-BVX-Token"), "bvx");
  Sync("7", "abc");
  // The members come out sorted by key, so "have" stands before "protocol" although it is the last
  // argument.
  EXPECT_EQ(server_.Requests().back().body, R"({"have":"abc","protocol":"v2","version":"7"})");
}

TEST_F(ServerSyncTest, AnswersByContentType) {
  answer_ = Answer(204, "", "");
  ServerSyncOutcome none = Sync();
  ASSERT_FALSE(none.error.has_value());
  EXPECT_FALSE(none.result->Changed);
  EXPECT_EQ(none.result->Data, nullptr);
  EXPECT_FALSE(none.result->Patch.has_value());

  // Covers three things at once: the media type matches regardless of case, the charset parameter
  // does not disturb it, and the unknown member "extra" is skipped.
  answer_ = Answer(200, "Application/JSON; charset=utf-8",
                   R"({"users":[{"name":"u"}],"groups":[],"options":{"a":"b"},"extra":1})");
  ServerSyncOutcome json = Sync();
  ASSERT_FALSE(json.error.has_value()) << json.error->Message();
  EXPECT_TRUE(json.result->Changed);
  ASSERT_NE(json.result->Data, nullptr);
  EXPECT_EQ(json.result->Data->GetUsers().size(), 1u);
  EXPECT_EQ(json.result->Data->GetOptions().at("a"), "b");
  EXPECT_FALSE(json.result->Patch.has_value());

  // The length is given because the text holds a zero byte: 1 + 11 + 1 bytes come before it, then
  // the zero and 0xff make 15. Built from the bare literal, the string would stop after 13.
  const std::string patch("\x01patch bytes\n\x00\xff", 15);
  answer_ = Answer(200, "application/qdx-patch-v1", patch);
  ServerSyncOutcome p = Sync();
  ASSERT_FALSE(p.error.has_value());
  EXPECT_TRUE(p.result->Changed);
  EXPECT_EQ(p.result->Data, nullptr);
  EXPECT_EQ(*p.result->Patch, patch);
  EXPECT_EQ(p.response->body, patch);

  // The wanted text is compared as a prefix, since the unmarshalling messages go on with the
  // reader's own detail.
  struct Failing {
    FakeResponse answer;
    std::string want;
  };
  std::vector<Failing> failing = {
      {Answer(200, "text/plain", "hi"),
       "unexpected response Content-Type \"text/plain\" for /v1/server_sync"},
      {Answer(200, "", "{}"), "error parsing response Content-Type \"\": no media type"},
      {Answer(200, "application/json", "[1"),
       "error unmarshalling response body into ServerSyncResponse: "},
      {Answer(404, "application/json", ""),
       "received non-successful status code 404 with empty response body"},
      {Answer(409, "application/json", R"({"message":"conflict here"})"), "conflict here"},
      {Answer(400, "application/json", "nope"),
       "error unmarshalling response body into BadRequestResponse: "},
  };
  // A failure after an answer has arrived must give no result but still hand over the response.
  for (const Failing& f : failing) {
    answer_ = f.answer;
    ServerSyncOutcome out = Sync();
    ASSERT_TRUE(out.error.has_value()) << f.want;
    EXPECT_FALSE(out.result.has_value());
    EXPECT_TRUE(out.response.has_value());
    EXPECT_TRUE(out.error->Message().starts_with(f.want)) << out.error->Message();
  }
}

TEST_F(ServerSyncTest, TypedErrorBodies) {
  answer_ = Answer(404, "application/json", R"({"nottype":"missing","code":44,"message":"m"})");
  ServerSyncOutcome out = Sync();
  ASSERT_TRUE(out.error.has_value());
  // The message comes from the wrapper and not from the body, whose "m" can be reached through the
  // typed record.
  EXPECT_EQ(out.error->Message(), "got http status code 404, providing non-default result");
  const auto* typed = out.error->As<ErrNonDefaultResponse>();
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->StatusCode, 404);
  // any_cast needs the exact stored type and gives null for another, so this also proves which
  // model status 404 selects.
  const auto* body = std::any_cast<NotFoundResponse>(&typed->Result);
  ASSERT_NE(body, nullptr);
  EXPECT_EQ(body->Code, 44);
  EXPECT_EQ(body->Nottype, "missing");

  // Only the wrapper and its status are checked here. The 400 and 401 readers know "nottype" and
  // skip the "type" member sent in this body.
  for (int status : {400, 401, 503}) {
    answer_ = Answer(status, "application/json", R"({"code":1,"type":"t"})");
    ServerSyncOutcome o = Sync();
    ASSERT_NE(o.error->As<ErrNonDefaultResponse>(), nullptr) << status;
    EXPECT_EQ(o.error->As<ErrNonDefaultResponse>()->StatusCode, status);
  }
  // Unlike the others, the 503 model takes its type from "type".
  answer_ = Answer(503, "application/json", R"({"type":"down"})");
  ServerSyncOutcome down = Sync();
  const auto* unavailable =
      std::any_cast<ServiceUnavailableResponse>(&down.error->As<ErrNonDefaultResponse>()->Result);
  ASSERT_NE(unavailable, nullptr);
  EXPECT_EQ(unavailable->Type, "down");

  // 409 has no model of its own, so it falls to APIError, whose message is the one from the body.
  answer_ = Answer(409, "application/json", R"({"message":"conflict"})");
  ServerSyncOutcome conflict = Sync();
  ASSERT_NE(conflict.error->As<APIError>(), nullptr);
  EXPECT_EQ(conflict.error->Message(), "conflict");
}

}  // namespace
}  // namespace xrm
