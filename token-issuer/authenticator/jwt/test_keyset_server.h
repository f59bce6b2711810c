// Test support: a key-set server on loopback whose answers are set per path.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/testing/eventually.h"
#include "platform/httpclient/testing/fake_server.h"

namespace brenvix::authenticator::jwt::testing {

// Serves canned answers over HTTP from a table keyed by request path and records what was asked.
// The request handler and the test's calls meet in three maps under one mutex, so a test may
// change an answer while requests are coming in. A path with no answer set gets a 404 with an
// empty JSON object.
class KeySetServer {
 public:
  using FakeResponse = httpclient::testing::FakeResponse;

  KeySetServer()
      : server_([this](const httpclient::testing::RecordedRequest& r) {
          std::lock_guard lock(mu_);
          // Counted before the answer is looked up, so a request that ends in the 404 counts too.
          ++hits_[r.Path()];
          last_[r.Path()] = r;
          auto it = answers_.find(r.Path());
          return it == answers_.end() ? FakeResponse::Json(404, "{}") : it->second;
        }) {}

  void Set(const std::string& path, FakeResponse answer) {
    std::lock_guard lock(mu_);
    // Replaces any earlier answer for the path; its hit count and last request stay.
    answers_[path] = std::move(answer);
  }
  void SetJson(const std::string& path, std::string body,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeResponse r = FakeResponse::Json(200, std::move(body));
    for (auto& h : headers) r.headers.push_back(std::move(h));
    Set(path, std::move(r));
  }
  int Hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }
  // A header of the last request for `path`, or "".
  std::string LastHeader(const std::string& path, std::string_view name) const {
    std::lock_guard lock(mu_);
    auto it = last_.find(path);
    return it == last_.end() ? std::string() : it->second.Header(name);
  }

 private:
  mutable std::mutex mu_;
  std::map<std::string, FakeResponse> answers_;
  std::map<std::string, int> hits_;
  std::map<std::string, httpclient::testing::RecordedRequest> last_;
  // Declared last so that it is built after the mutex and maps its handler uses, and destroyed
  // before them.
  httpclient::testing::FakeServer server_;
};

// For the effects of background fetches.
using brenvix::Eventually;

}  // namespace brenvix::authenticator::jwt::testing
