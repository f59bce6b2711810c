/*
 * Tests the issue-token client from two sides: the request builder alone, with nothing sent, and
 * the whole client against a fake server. In the second kind a test sets answer_, calls through
 * the client, then checks both the result and what the server recorded. Two tables cover URL
 * escaping and the choice of the typed response member; the other tests cover editors and
 * redirects.
 */
#include "token-issuer/api/client/client.h"

#include <gtest/gtest.h>

#include "platform/httpclient/testing/fake_server.h"

namespace brenvix::tokenissuer::api::client {
namespace {

using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;

// The shared request. Two tests compare its JSON text literally, so changing a field here, or the
// order in which members are written, breaks both.
models::IssueRequest JWTRequest() {
  models::IssueRequest r;
  r.credential_type = "jwt";
  r.jwt = "a.b.c";
  r.role_hint = "admin";
  return r;
}

// The path is resolved against the base, not glued on: a missing final slash is supplied, and in
// the fourth case /a/../issuer/ becomes /issuer/ and the query is dropped. Team and connection are
// escaped as single segments, so the slash in "a/b c" becomes %2F and adds no path level.
TEST(RequestTest, BuildsTheOperationURLFromTheBase) {
  struct Case {
    std::string base, team, conn, want;
  } cases[] = {
      {"http://h:1", "t", "c", "http://h:1/v1/teams/t/workloads/c/issue_token"},
      {"http://h:1/", "t", "c", "http://h:1/v1/teams/t/workloads/c/issue_token"},
      {"https://h/issuer/", "t", "c", "https://h/issuer/v1/teams/t/workloads/c/issue_token"},
      {"https://h/a/../issuer/?q=1", "t", "c",
       "https://h/issuer/v1/teams/t/workloads/c/issue_token"},
      {"http://h/", "a/b c", "x;y,z?",
       "http://h/v1/teams/a%2Fb%20c/workloads/x%3By%2Cz%3F/issue_token"},
      {"http://h/", "$&+:=@-_.~", "\xc3\xa9",
       "http://h/v1/teams/$&+:=@-_.~/workloads/%C3%A9/issue_token"},
      // A value of dots alone cannot climb out of its segment.
      {"http://h/", "..", ".", "http://h/v1/teams/%2E%2E/workloads/%2E/issue_token"},
  };
  for (const Case& c : cases) {
    auto client = NewClient(c.base, {WithHTTPClient(nullptr)});
    ASSERT_TRUE(client);
    auto req = NewIssueBVXTokenRequest((*client)->Server, c.team, c.conn, JWTRequest());
    ASSERT_TRUE(req) << c.base << ": " << req.error().Message();
    EXPECT_EQ(req->url, c.want) << c.base;
    EXPECT_EQ(req->method, "POST");
    EXPECT_EQ(req->headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(req->body, R"({"credential_type":"jwt","jwt":"a.b.c","role_hint":"admin"})");
  }
  // The text goes straight to the builder, without NewClient before it, so the builder must refuse
  // the bad base itself.
  EXPECT_FALSE(NewIssueBVXTokenRequest("not a url", "t", "c", JWTRequest()));
}

class ClientTest : public ::testing::Test {
 protected:
  // The handler reads answer_ when a request arrives, not when the server is built, so a test can
  // swap the answer between calls.
  FakeServer server_{[this](const RecordedRequest& r) { return answer_(r); }};
  std::function<FakeResponse(const RecordedRequest&)> answer_ = [](const RecordedRequest&) {
    return FakeResponse::Json(200, R"({"token":"tok"})");
  };
};

TEST_F(ClientTest, SendsTheRequestAndParsesTheAnswer) {
  auto client = NewClientWithResponses(server_.BaseUrl() + "/base");
  ASSERT_TRUE(client) << client.error().Message();
  auto r =
      (*client)->IssueBVXTokenWithResponse(Context::Background(), "team/x", "conn", JWTRequest());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode(), 200);
  ASSERT_TRUE(r->JSON200);
  EXPECT_EQ(r->JSON200->token, "tok");
  EXPECT_EQ(r->Body, R"({"token":"tok"})");

  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/base/v1/teams/team%2Fx/workloads/conn/issue_token");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].body, R"({"credential_type":"jwt","jwt":"a.b.c","role_hint":"admin"})");
}

TEST_F(ClientTest, AnswerTable) {
  const std::string err = R"({"code":2003,"error":"workload connection not found","extra":1})";
  // A typed member is filled when the status is one of the five known ones and the content type
  // reads as JSON, letter case included. So application/problem+json counts for 503, while
  // APPLICATION/JSON and status 500 fill nothing and still succeed. A known status whose JSON does
  // not parse fails the whole call.
  struct Case {
    std::string name;
    int status;
    std::string content_type, body;
    std::string filled;  // "200", "400", ... or "" for none
    bool fails = false;
  } cases[] = {
      {"200 JSON", 200, "application/json", R"({"token":"t"})", "200"},
      {"200 with charset", 200, "application/json; charset=utf-8", R"({"token":"t"})", "200"},
      {"200 text/plain", 200, "text/plain", R"({"token":"t"})", ""},
      {"200 upper-case type", 200, "APPLICATION/JSON", R"({"token":"t"})", ""},
      {"400 JSON", 400, "application/json", err, "400"},
      {"404 JSON", 404, "application/json", err, "404"},
      {"502 JSON", 502, "application/json", err, "502"},
      {"503 JSON", 503, "application/problem+json", err, "503"},
      {"500 JSON", 500, "application/json", err, ""},
      {"413 JSON", 413, "application/json", err, ""},
      {"404 not JSON", 404, "application/json", "not json", "", true},
      {"200 wrong member type", 200, "application/json", R"({"token":5})", "", true},
  };
  auto client = NewClientWithResponses(server_.BaseUrl());
  ASSERT_TRUE(client);
  for (const Case& c : cases) {
    answer_ = [&c](const RecordedRequest&) {
      return FakeResponse{c.status, {{"Content-Type", c.content_type}}, c.body};
    };
    auto r = (*client)->IssueBVXTokenWithResponse(Context::Background(), "t", "c", JWTRequest());
    if (c.fails) {
      EXPECT_FALSE(r) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->StatusCode(), c.status) << c.name;
    EXPECT_EQ(r->Body, c.body) << c.name;
    // Names the first filled member, or "" when there is none; status and raw body are checked in
    // both cases.
    std::string filled = r->JSON200   ? "200"
                         : r->JSON400 ? "400"
                         : r->JSON404 ? "404"
                         : r->JSON502 ? "502"
                         : r->JSON503 ? "503"
                                      : "";
    EXPECT_EQ(filled, c.filled) << c.name;
    if (c.filled == "404") {
      EXPECT_EQ(r->JSON404->code, 2003);
      EXPECT_EQ(r->JSON404->error, "workload connection not found");
    }
  }
  // A response record that no call has filled reports status 0.
  EXPECT_EQ(IssueBVXTokenResponse{}.StatusCode(), 0);
}

TEST_F(ClientTest, EditorsRunInOrderAndAFailureStopsTheCall) {
  std::vector<std::string> ran;
  // The returned function outlives this lambda's parameters, so it copies name and fail; ran is
  // held by reference because the test reads it afterwards.
  auto editor = [&ran](std::string name, bool fail) -> RequestEditorFn {
    return [&ran, name, fail](const Context&, HttpRequest& req) -> Status {
      ran.push_back(name);
      // Add keeps earlier values, so both names reach the server and show the order there too.
      req.headers.Add("X-Editor", name);
      if (fail) return Failf("editor {} refused", name);
      return {};
    };
  };
  auto client = NewClient(server_.BaseUrl(), {WithRequestEditorFn(editor("client", false))});
  ASSERT_TRUE(client);
  auto r = (*client)->IssueBVXTokenWithBody(Context::Background(), "t", "c", "text/plain", "raw",
                                            {editor("call", false)});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(ran, (std::vector<std::string>{"client", "call"}));
  auto seen = server_.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].HeaderValues("X-Editor"), (std::vector<std::string>{"client", "call"}));
  EXPECT_EQ(seen[0].Header("Content-Type"), "text/plain");
  EXPECT_EQ(seen[0].body, "raw");

  ran.clear();
  // The client's editor runs first and fails, so the call's own editor must not run and the
  // request count stays at the 1 from above.
  auto failing = NewClient(server_.BaseUrl(), {WithRequestEditorFn(editor("client", true))});
  ASSERT_TRUE(failing);
  r = (*failing)->IssueBVXToken(Context::Background(), "t", "c", JWTRequest(),
                                {editor("call", false)});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "editor client refused");
  EXPECT_EQ(ran, std::vector<std::string>{"client"});
  EXPECT_EQ(server_.RequestCount(), 1u);  // nothing more was sent

  // A failing option makes NewClient fail with the option's own message.
  auto bad_option = NewClient(server_.BaseUrl(), {[](Client&) -> Status { return Failf("no"); }});
  ASSERT_FALSE(bad_option);
  EXPECT_EQ(bad_option.error().Message(), "no");
}

// A 307 asks for the same method and body at the new location, so following it would hand the JWT
// to the second server. The client must return the 307 as an ordinary answer instead.
TEST_F(ClientTest, RedirectsDoNotCarryTheCredentialElsewhere) {
  FakeServer elsewhere(
      [](const RecordedRequest&) { return FakeResponse::Json(200, R"({"token":"x"})"); });
  answer_ = [&elsewhere](const RecordedRequest&) {
    return FakeResponse{307, {{"Location", elsewhere.BaseUrl() + "/steal"}}, ""};
  };
  auto client = NewClientWithResponses(server_.BaseUrl());
  ASSERT_TRUE(client);
  auto r = (*client)->IssueBVXTokenWithResponse(Context::Background(), "t", "c", JWTRequest());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->StatusCode(), 307);
  EXPECT_EQ(elsewhere.RequestCount(), 0u);
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::client
