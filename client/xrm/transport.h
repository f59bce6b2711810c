// The configured HTTP client of an APIClient: base URL, client-wide
// headers, time limit, TLS and proxy, debug aids, a step run before every
// attempt, and retries of 429 answers with the product's wait.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "client/xrm/api_client.h"
#include "client/xrm/configuration.h"
#include "client/xrm/params.h"
#include "platform/core/context.h"
#include "platform/httpclient/httpclient.h"

namespace xrm {

// The request as the step before each attempt sees and edits it.
struct PendingRequest {
  std::string method;
  std::string path;  // relative to the base URL
  brenvix::httpclient::Headers headers;
  QueryValues query;
  std::optional<std::string> body;
  // The cached service token the step put on this attempt (mode "APIKey").
  std::string service_token;
};

class Transport {
 public:
  // Runs before every attempt; a failure ends the call without retry.
  using BeforeAttempt = std::function<brenvix::Status(const brenvix::Context&, PendingRequest&)>;
  // Told of a service token the product answered 401 to.
  using TokenRefused = std::function<void(const std::string& service_token)>;

  static brenvix::Result<std::unique_ptr<Transport>> New(std::shared_ptr<const Configuration> cfg,
                                                         BeforeAttempt before,
                                                         TokenRefused refused = nullptr);

  // The answer; or the failure, without an answer when none arrived, with
  // the answer that ended the call otherwise (a 429 whose wait cannot be
  // read). A 401 to a cached service token drops the token and sends the
  // request once more, after a fresh exchange.
  CallResult Execute(const brenvix::Context& ctx, const PendingRequest& request) const;

  const std::string& base_url() const { return base_url_; }
  std::shared_ptr<brenvix::httpclient::Client> http_client() const { return http_; }
  std::shared_ptr<RoundTripper> transport() const { return transport_; }

 private:
  Transport() = default;
  brenvix::Result<brenvix::Duration> RetryWait(const brenvix::httpclient::Response& r,
                                               int attempt) const;
  brenvix::Status Sleep(const brenvix::Context& ctx, brenvix::Duration d) const;

  std::shared_ptr<const Configuration> cfg_;
  BeforeAttempt before_;
  TokenRefused refused_;
  std::string base_url_;
  std::shared_ptr<brenvix::httpclient::Client> http_;
  std::shared_ptr<RoundTripper> transport_;
};

// What every connection of a client shares, the service-token exchange's
// among them: its clock, its TLS roots and certificate check, its proxy
// when the proxy's text parses, and no request that is not idempotent
// sent twice.
brenvix::httpclient::ClientOptions ConnectionOptions(const Configuration& c);

// "Request was rate limited, waiting <d> to retry again\n" goes here.
void LogPrintf(std::string line);

}  // namespace xrm
