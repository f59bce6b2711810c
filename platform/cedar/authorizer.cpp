/*
 * Turns policy text into shared immutable trees, collects them under unique ids, and decides a
 * request against the collection. IsAuthorized evaluates the policies in the order they were added
 * and files each satisfied id under permits or forbids. A policy that fails to evaluate goes to
 * the errors instead and does not stop the loop, so later policies still count.
 */
#include "platform/cedar/authorizer.h"

#include "platform/cedar/evaluator.h"
#include "platform/cedar/parser.h"
#include "platform/core/json_writer.h"

namespace brenvix::cedar {

Result<Policy> Policy::Parse(std::string_view text) {
  auto ast = ParsePolicyText(text);
  if (!ast) return Fail(Error(std::move(ast.error())));
  return Policy(std::make_shared<const PolicyAst>(std::move(*ast)));
}

// The id is checked before anything is stored, so a refused Add leaves the set as it was.
Status PolicySet::Add(std::string id, Policy policy) {
  for (const Entry& e : policies_) {
    if (e.id == id) return Failf("duplicate policy id `{}`", id);
  }
  policies_.push_back({std::move(id), std::move(policy)});
  return {};
}

std::string_view ToString(Decision d) { return d == Decision::kAllow ? "allow" : "deny"; }

std::string Diagnostic::ToString() const {
  json::Writer w;
  w.BeginObject().Key("reason").BeginArray();
  for (const std::string& r : reasons) w.String(r);
  w.EndArray().Key("errors").BeginArray();
  for (const PolicyError& e : errors) {
    w.BeginObject().Key("policy").String(e.policy_id).Key("error").String(e.message).EndObject();
  }
  w.EndArray().EndObject();
  return std::move(w).str();
}

Response IsAuthorized(RequestView request, const PolicySet& policies, const Entities& entities) {
  Response out;
  std::vector<std::string> permits, forbids;
  for (const PolicySet::Entry& e : policies.policies()) {
    auto satisfied = EvaluatePolicy(e.policy.ast(), request, entities);
    if (!satisfied) {
      out.diagnostic.errors.push_back({e.id, std::move(satisfied.error())});
      continue;
    }
    if (!*satisfied) continue;
    (e.policy.effect() == Effect::kForbid ? forbids : permits).push_back(e.id);
  }
  // One satisfied forbid outweighs any number of permits, and the permits are then not reported.
  // With neither, the default kDeny and empty reasons stand.
  if (!forbids.empty()) {
    out.decision = Decision::kDeny;
    out.diagnostic.reasons = std::move(forbids);
  } else if (!permits.empty()) {
    out.decision = Decision::kAllow;
    out.diagnostic.reasons = std::move(permits);
  }
  return out;
}

}  // namespace brenvix::cedar
