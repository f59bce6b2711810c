// Cedar policies, policy sets and the authorization decision.
//
//   auto policy = cedar::Policy::Parse(text);          // exactly one static policy
//   cedar::PolicySet set;  set.Add("p1", *policy);
//   auto entities = cedar::Entities::Make({principal_entity});
//   cedar::Response r = cedar::IsAuthorized(request, set, *entities);
//
// The decision is Allow only when some permit policy is satisfied and no
// forbid policy is; a policy whose evaluation fails counts as not satisfied
// and its error is reported in the diagnostic.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/ast.h"
#include "platform/cedar/entities.h"
#include "platform/cedar/value.h"
#include "platform/core/error.h"

namespace brenvix::cedar {

class Policy {
 public:
  // Parses text holding exactly one static policy: templates, unknown
  // functions and methods, and a second policy are parse errors.
  static Result<Policy> Parse(std::string_view text);

  Effect effect() const { return ast_->effect; }
  const PolicyAst& ast() const { return *ast_; }

 private:
  explicit Policy(std::shared_ptr<const PolicyAst> ast) : ast_(std::move(ast)) {}
  std::shared_ptr<const PolicyAst> ast_;
};

class PolicySet {
 public:
  // Fails when `id` is already taken.
  Status Add(std::string id, Policy policy);

  struct Entry {
    std::string id;
    Policy policy;
  };
  const std::vector<Entry>& policies() const { return policies_; }

 private:
  std::vector<Entry> policies_;
};

enum class Decision : std::uint8_t { kAllow, kDeny };
std::string_view ToString(Decision d);  // "allow", "deny"

struct PolicyError {
  std::string policy_id;
  std::string message;
};

struct Diagnostic {
  // The policies that decided: the satisfied permits on Allow, the satisfied
  // forbids on Deny (none when nothing applied).
  std::vector<std::string> reasons;
  // Policies whose evaluation failed, in policy-set order.
  std::vector<PolicyError> errors;

  // {"reason":[...],"errors":[{"policy":...,"error":...}]} as compact JSON.
  std::string ToString() const;
};

struct Response {
  Decision decision = Decision::kDeny;
  Diagnostic diagnostic;
};

Response IsAuthorized(RequestView request, const PolicySet& policies, const Entities& entities);

}  // namespace brenvix::cedar
