// The Cedar policy check of a workload connection: may this authenticated
// workload obtain an access token for this connection?
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/cedar/authorizer.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/logging/logger.h"
#include "token-issuer/models/token_path.h"

namespace brenvix::authenticator::cedar {

inline constexpr std::string_view kPolicyID = "bvxat-policy";
inline constexpr std::string_view kPrincipalType = "Workload";
inline constexpr std::string_view kActionType = "Action";
inline constexpr std::string_view kActionID = "getBVXAT";
inline constexpr std::string_view kResourceType = "WorkloadConnection";

// How an authenticator typed a claim beyond its JSON form. A JSON value
// alone cannot tell a list typed as texts (a JWT's audience) from a generic
// list that happens to hold texts, nor a time from a text.
enum class ClaimKind { kTextList, kTime };
using ClaimKinds = std::map<std::string, ClaimKind, std::less<>>;

// The JWT authenticator's typed claims: "aud" as a list of texts, "exp",
// "nbf" and "iat" as times.
const ClaimKinds& JWTClaimKinds();

// A connection's policy as the engine reads it, made once per record (when
// the record enters the cache) instead of once per request: the parsed
// policy set and the resource, or the parser's failure.
class PreparedPolicy {
 public:
  static std::shared_ptr<const PreparedPolicy> Prepare(
      const xrm::WorkloadConnectionBecomeIssuerResponse& config);

 private:
  friend Status Evaluate(const Context&, const logging::Logger&,
                         const xrm::WorkloadConnectionBecomeIssuerResponse&, const PreparedPolicy&,
                         std::string_view, const tokenissuer::models::AuthFields&,
                         const ClaimKinds&);
  PreparedPolicy() = default;
  bool empty_ = true;
  std::optional<Error> failure_;  // code 2118 joined with the parser's error
  std::shared_ptr<const ::brenvix::cedar::PolicySet> set_;
  // The same for every request of the connection.
  ::brenvix::cedar::EntityUID action_;
  ::brenvix::cedar::EntityUID resource_;
};

// Decides the connection's policy, as `prepared` holds it, for the workload
// `identity` with the attributes built from `fields` (not changed). No
// policy text allows.
// Errors: code 2118 joined with the parser's error for a policy that does not
// parse as exactly one policy; the bare code 2120 for a deny (also when
// evaluation fails). Lines go to `logger` with `ctx`'s request id.
Status Evaluate(const Context& ctx, const logging::Logger& logger,
                const xrm::WorkloadConnectionBecomeIssuerResponse& config,
                const PreparedPolicy& prepared, std::string_view identity,
                const tokenissuer::models::AuthFields& fields, const ClaimKinds& kinds = {});
// The same, preparing the policy for this one call.
Status Evaluate(const Context& ctx, const logging::Logger& logger,
                const xrm::WorkloadConnectionBecomeIssuerResponse& config,
                std::string_view identity, const tokenissuer::models::AuthFields& fields,
                const ClaimKinds& kinds = {});

}  // namespace brenvix::authenticator::cedar
