/*
 * Points a client at a local fake server and compares what each call sent with what was expected.
 * The constructor wires the two together; Check and CheckRefused then share seen_, the count of
 * recorded requests already accounted for. A sent call therefore needs its Check before the next
 * call goes out.
 */
#include "client/xrm/ops/testing/smoke.h"

#include <gtest/gtest.h>

namespace xrm::ops::testing {

using brenvix::httpclient::testing::FakeResponse;
using brenvix::httpclient::testing::RecordedRequest;

SmokeTest::SmokeTest(std::string body)
    : server_([body = std::move(body)](const RecordedRequest&) {
        return FakeResponse::Json(200, body);
      }) {
  auto client = NewAPIClient({WithHost(server_.BaseUrl()), WithTrustedDomainOverride("127.0.0.1"),
                              WithNoAuthorization(), WithClientFeatures({})},
                             [](std::string_view) { return std::optional<std::string>(); });
  if (!client) {
    ADD_FAILURE() << client.error().Message();
    return;
  }
  client_ = std::move(*client);
}

void SmokeTest::Check(const std::optional<brenvix::httpclient::Response>& response,
                      const std::optional<brenvix::Error>& error, const Expect& e) {
  // The message is evaluated only on failure, so an empty error is not dereferenced.
  EXPECT_FALSE(error) << error->Message();
  ASSERT_TRUE(response);
  EXPECT_EQ(response->status, 200);
  auto requests = server_.Requests();
  // With seen_ at 2, the server must hold 3 requests and index 2 is examined. A mismatch returns
  // here, before the indexing, and leaves seen_ unchanged.
  ASSERT_EQ(requests.size(), seen_ + 1);
  const RecordedRequest& r = requests[seen_++];
  EXPECT_EQ(r.method, e.method);
  EXPECT_EQ(r.Path(), e.path);
  EXPECT_EQ(r.Query(), e.query);
  EXPECT_EQ(r.HasHeader("Content-Type"), !e.content_type.empty());
  if (!e.content_type.empty()) {
    EXPECT_EQ(r.Header("Content-Type"), e.content_type);
  }
  // The transport asks for a JSON Content-Type's own type when nothing else is asked for.
  const std::string accept = e.accept.empty() ? e.content_type : e.accept;
  EXPECT_EQ(r.Header("Accept"), accept);
  EXPECT_EQ(!r.body.empty(), e.has_body) << r.body;
  for (const auto& [name, value] : e.headers) {
    EXPECT_EQ(r.Header(name), value) << name;
  }
}

void SmokeTest::CheckRefused(const std::optional<brenvix::Error>& error,
                             const std::string& message) {
  ASSERT_TRUE(error);
  EXPECT_EQ(error->Message(), message);
  // Compared without advancing, so refused calls can sit between sent ones.
  EXPECT_EQ(server_.RequestCount(), seen_);
}

}  // namespace xrm::ops::testing
