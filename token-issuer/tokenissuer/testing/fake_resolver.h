// A resolver for tests and local wiring: it hands out copies of one
// scripted authenticator (or a scripted failure) for any connection.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "token-issuer/tokenissuer/interfaces.h"

namespace brenvix::tokenissuer::testing {

class FakeAuthenticator : public authenticator::WorkloadAuthenticator {
 public:
  Result<authenticator::IdentityDocument> extract =
      authenticator::IdentityDocument(std::string("doc"));
  Result<models::WorkloadAuthDetails> details = models::WorkloadAuthDetails{};
  authenticator::ConnectionConfig config;
  std::string proof;

  Result<models::WorkloadAuthDetails> AuthenticateAndExtractFields(
      const Context&, const authenticator::IdentityDocument&) override {
    return details;
  }
  Result<authenticator::IdentityDocument> ExtractWorkloadIdentityDocument(
      const Context&, const api::models::IssueRequest&) override {
    return extract;
  }
  const authenticator::ConnectionConfig& GetConfig() const override { return config; }
  std::string JWKProof() const override { return proof; }
};

class FakeResolver : public AuthenticatorResolver {
 public:
  // Set before the server serves.
  FakeAuthenticator prototype;

  // What every later call fails with; may be set while the server serves.
  void SetFailure(Error e) {
    std::lock_guard lock(mu_);
    failure_ = std::move(e);
  }

  Result<authenticator::RequestAuthenticator> GetWorkloadAuthenticator(
      const Context&, std::string_view team, std::string_view conn) override {
    {
      std::lock_guard lock(mu_);
      seen_team_ = team;
      seen_conn_ = conn;
      if (failure_) return Fail(*failure_);
    }
    return authenticator::RequestAuthenticator(std::make_unique<FakeAuthenticator>(prototype));
  }

  std::string seen_team() const {
    std::lock_guard lock(mu_);
    return seen_team_;
  }
  std::string seen_conn() const {
    std::lock_guard lock(mu_);
    return seen_conn_;
  }

 private:
  mutable std::mutex mu_;
  std::string seen_team_, seen_conn_;
  std::optional<Error> failure_;
};

}  // namespace brenvix::tokenissuer::testing
