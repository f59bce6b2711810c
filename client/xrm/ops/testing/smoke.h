// The generated smoke test's fixture: a client with no authorization
// against a recording server that answers every request alike.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "client/xrm/api_client.h"
#include "client/xrm/core/json_value.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/testing/fake_server.h"

namespace xrm::ops::testing {

// Whether a body has a JSON form at all (a required union left unset has none).
template <typename T>
bool Marshals(const T& body) {
  return ::xrm::Marshal(body).has_value();
}

// What the description says one request looks like on the wire.
struct Expect {
  std::string method;
  std::string path;   // raw, as escaped
  std::string query;  // raw, keys sorted
  std::string content_type;
  std::string accept;
  bool has_body = false;
  std::vector<std::pair<std::string, std::string>> headers;
};

class SmokeTest {
 public:
  // Every request is answered 200 with `body` as JSON.
  explicit SmokeTest(std::string body);

  const APIClient& client() const { return *client_; }
  brenvix::Context ctx() const { return brenvix::Context::Background(); }

  // The call succeeded and the one request sent matches `e`.
  void Check(const std::optional<brenvix::httpclient::Response>& response,
             const std::optional<brenvix::Error>& error, const Expect& e);
  // The call failed with `message` and sent nothing.
  void CheckRefused(const std::optional<brenvix::Error>& error, const std::string& message);

 private:
  brenvix::httpclient::testing::FakeServer server_;
  std::shared_ptr<APIClient> client_;
  std::size_t seen_ = 0;
};

}  // namespace xrm::ops::testing
