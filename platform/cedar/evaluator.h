// Evaluation of a parsed policy against a request and an entity store.
#pragma once

#include <expected>
#include <string>

#include "platform/cedar/ast.h"
#include "platform/cedar/entities.h"

namespace brenvix::cedar {

// True when the policy's scope and all its conditions hold; an evaluation
// error (type mismatch, missing attribute, overflow, ...) comes back as its
// message.
std::expected<bool, std::string> EvaluatePolicy(const PolicyAst& policy, RequestView request,
                                                const Entities& entities);

// Evaluates one expression (for tests and tools).
std::expected<Value, std::string> EvaluateExpr(const Expr& expr, RequestView request,
                                               const Entities& entities);

}  // namespace brenvix::cedar
