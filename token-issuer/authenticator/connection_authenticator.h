// The half that every authenticator of a workload connection shares: the
// connection's become-issuer answer it was built with, the token proof that
// answer carries, the logger of its component, and the last step of every
// credential, the connection's Cedar policy, with the policy as prepared
// once for all the connection's requests or, for an authenticator made
// without it, parsed at each call.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "token-issuer/authenticator/cedar/cedar.h"
#include "token-issuer/authenticator/workload_authenticator.h"
#include "token-issuer/models/token_path.h"

namespace brenvix::authenticator {

class ConnectionAuthenticator : public WorkloadAuthenticator {
 public:
  const ConnectionConfig& GetConfig() const final { return config_; }
  std::string JWKProof() const final {
    return config_ && config_->Signature ? *config_->Signature : std::string();
  }

  // The connection's policy as prepared once for all its requests (given
  // before the authenticator serves); without it the policy is parsed on
  // every call. Both decide and log alike.
  void UsePreparedPolicy(std::shared_ptr<const cedar::PreparedPolicy> policy) {
    policy_ = std::move(policy);
  }

 protected:
  // `config` is present: each authenticator refuses to be built without it.
  ConnectionAuthenticator(ConnectionConfig config, logging::Logger logger)
      : config_(std::move(config)), l_(std::move(logger)) {}

  const xrm::WorkloadConnectionBecomeIssuerResponse& config() const { return *config_; }
  const logging::Logger& logger() const { return l_; }
  void set_logger(logging::Logger logger) { l_ = std::move(logger); }

  // The connection's Cedar policy for the workload `identity` with the
  // attributes of `fields` (typed as `kinds` says), logged to the
  // authenticator's logger: no error allows; 2118 for a policy that does not
  // parse, 2120 for a deny.
  Status Authorize(const Context& ctx, std::string_view identity,
                   const tokenissuer::models::AuthFields& fields,
                   const cedar::ClaimKinds& kinds = {}) const {
    return policy_ ? cedar::Evaluate(ctx, l_, *config_, *policy_, identity, fields, kinds)
                   : cedar::Evaluate(ctx, l_, *config_, identity, fields, kinds);
  }

 private:
  ConnectionConfig config_;
  logging::Logger l_;
  std::shared_ptr<const cedar::PreparedPolicy> policy_;  // null: parsed per call
};

}  // namespace brenvix::authenticator
