// Parses the tokens of an HCL version-1 document into its syntax tree.
#pragma once

#include <string_view>

#include "platform/core/error.h"
#include "platform/hcl1/ast.h"

namespace brenvix::hcl1 {

// The top-level object list of the document.
Result<NodePtr> ParseDocument(std::string_view text);

}  // namespace brenvix::hcl1
