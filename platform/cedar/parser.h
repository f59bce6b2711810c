// Parses the text of exactly one static Cedar policy.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/cedar/ast.h"

namespace brenvix::cedar {

// Expressions nest at most this deep (chains of && and || do not count).
inline constexpr int kMaxExprDepth = 256;

// The policy, or the reason the text is not exactly one static policy.
std::expected<PolicyAst, std::string> ParsePolicyText(std::string_view text);

}  // namespace brenvix::cedar
