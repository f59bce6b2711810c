// Shared pieces of the client core's tests: a client against a local fake
// product, with an empty environment.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client/xrm/api_client.h"
#include "platform/httpclient/testing/fake_server.h"

namespace xrm::testing {

using brenvix::httpclient::testing::FakeResponse;
using brenvix::httpclient::testing::FakeServer;
using brenvix::httpclient::testing::RecordedRequest;

inline std::optional<std::string> NoEnv(const std::string&) { return std::nullopt; }

// A client of the fake product: its host, trusted by override.
inline std::shared_ptr<APIClient> ClientFor(const FakeServer& server,
                                            std::vector<ConfigOption> extra) {
  std::vector<ConfigOption> opts = {WithHost(server.BaseUrl()),
                                    WithTrustedDomainOverride("127.0.0.1")};
  opts.insert(opts.end(), extra.begin(), extra.end());
  auto client = NewAPIClient(std::move(opts), NoEnv);
  EXPECT_TRUE(client.has_value()) << (client ? "" : client.error().Message());
  return client ? *client : nullptr;
}

inline FakeResponse JsonAnswer(int status, std::string body) {
  return FakeResponse::Json(status, std::move(body));
}

// Captures the client's general log output (SetLogOutput) while it lives.
class LogCapture {
 public:
  LogCapture() {
    SetLogOutput([this](std::string_view line) {
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~LogCapture() { SetLogOutput(nullptr); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace xrm::testing
