#include "token-issuer/authenticator/cedar/cedar.h"

#include <fmt/format.h>

#include "platform/cedar/authorizer.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::cedar {
namespace {

namespace engine = ::brenvix::cedar;
using logging::Attr;

// The principal's string attributes: texts as they are, the first element
// of a list typed as texts; everything else is invisible to the policy.
engine::Attributes BuildAttributes(const Context& ctx, const logging::Logger& logger,
                                   const xrm::WorkloadConnectionBecomeIssuerResponse& config,
                                   const tokenissuer::models::AuthFields& fields,
                                   const ClaimKinds& kinds) {
  engine::Attributes attrs;
  for (const auto& [name, value] : fields) {
    auto kind = kinds.find(name);
    if (kind != kinds.end() && kind->second == ClaimKind::kTime) continue;
    // `fields` and `attrs` sort alike, so each name goes at the end.
    if (value.IsString()) {
      attrs.emplace_hint(attrs.end(), name, engine::Value(value.AsString()));
      continue;
    }
    bool text_list = kind != kinds.end() && kind->second == ClaimKind::kTextList &&
                     value.IsArray() && !value.Items().empty();
    for (const auto& item : value.Items()) text_list = text_list && item.IsString();
    if (!text_list) continue;
    attrs.emplace_hint(attrs.end(), name, engine::Value(value.Items().front().AsString()));
    if (value.Items().size() > 1) {
      logger.WarnContext(ctx, "claim is of type []string and has more than one value",
                         {{"claim", name},
                          {"claims", value.Items().size()},
                          {"teamID", config.TeamId},
                          {"wlConnID", config.WorkloadConnectionId}});
    }
  }
  return attrs;
}

logging::Value DiagnosticValue(const engine::Diagnostic& d) {
  logging::Value::Strings errors;
  for (const auto& e : d.errors) errors.push_back(fmt::format("{}: {}", e.policy_id, e.message));
  return logging::Value(logging::Value::Group{
      Attr{"reason", logging::Value(d.reasons)},
      Attr{"errors", logging::Value(std::move(errors))},
  });
}

}  // namespace

const ClaimKinds& JWTClaimKinds() {
  static const ClaimKinds kinds = {
      {"aud", ClaimKind::kTextList},
      {"exp", ClaimKind::kTime},
      {"nbf", ClaimKind::kTime},
      {"iat", ClaimKind::kTime},
  };
  return kinds;
}

std::shared_ptr<const PreparedPolicy> PreparedPolicy::Prepare(
    const xrm::WorkloadConnectionBecomeIssuerResponse& config) {
  std::shared_ptr<PreparedPolicy> p(new PreparedPolicy());
  const std::string& text = config.CedarPolicy;
  if (text.empty()) return p;
  p->empty_ = false;
  auto policy = engine::Policy::Parse(text);
  if (!policy) {
    p->failure_ = tokenissuer::errors::kInvalidCedarPolicy.Wrap(policy.error());
    return p;
  }
  auto set = std::make_shared<engine::PolicySet>();
  if (auto added = set->Add(std::string(kPolicyID), *std::move(policy)); !added) {
    p->failure_ = tokenissuer::errors::kInvalidCedarPolicy.Wrap(added.error());
    return p;
  }
  p->set_ = std::move(set);
  p->action_ = {std::string(kActionType), std::string(kActionID)};
  p->resource_ = {
      std::string(kResourceType),
      fmt::format("{}/connections/workloads/{}", config.TeamId, config.WorkloadConnectionId)};
  return p;
}

Status Evaluate(const Context& ctx, const logging::Logger& logger,
                const xrm::WorkloadConnectionBecomeIssuerResponse& config,
                std::string_view identity, const tokenissuer::models::AuthFields& fields,
                const ClaimKinds& kinds) {
  return Evaluate(ctx, logger, config, *PreparedPolicy::Prepare(config), identity, fields, kinds);
}

Status Evaluate(const Context& ctx, const logging::Logger& logger,
                const xrm::WorkloadConnectionBecomeIssuerResponse& config,
                const PreparedPolicy& prepared, std::string_view identity,
                const tokenissuer::models::AuthFields& fields, const ClaimKinds& kinds) {
  if (prepared.empty_) {
    logger.WarnContext(ctx, "workload config has no Cedar policy to evaluate",
                       {{"teamID", config.TeamId}, {"wlConnID", config.WorkloadConnectionId}});
    return {};
  }
  if (prepared.failure_) {
    // Logged for every request it fails, as a policy parsed per request would be.
    logger.ErrorContext(ctx, "failed to parse Cedar policy",
                        {{"error", prepared.failure_->Message()},
                         {"teamID", config.TeamId},
                         {"wlConnID", config.WorkloadConnectionId},
                         {"cedarPolicy", config.CedarPolicy}});
    return Fail(*prepared.failure_);
  }

  static const engine::Attributes kNoContext;
  const engine::EntityUID principal{std::string(kPrincipalType), std::string(identity)};
  std::vector<engine::Entity> store;
  store.push_back(
      engine::Entity{principal, BuildAttributes(ctx, logger, config, fields, kinds), {}, {}});
  auto entities = engine::Entities::Make(std::move(store));
  if (!entities) return Fail(tokenissuer::errors::kInvalidTokenClaims.Wrap(entities.error()));

  engine::Response response = engine::IsAuthorized(
      engine::RequestView(principal, prepared.action_, prepared.resource_, kNoContext),
      *prepared.set_, *entities);
  if (response.decision == engine::Decision::kAllow) return {};
  logger.DebugContext(ctx, "deny",
                      {{"decision", engine::ToString(response.decision)},
                       {"diagnostic", DiagnosticValue(response.diagnostic)},
                       {"teamID", config.TeamId},
                       {"wlConnID", config.WorkloadConnectionId}});
  return Fail(tokenissuer::errors::kInvalidTokenClaims.AsError());
}

}  // namespace brenvix::authenticator::cedar
