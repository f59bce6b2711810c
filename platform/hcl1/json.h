// Documents whose first character is "{" are JSON, as HCL version 1 reads
// them: objects become blocks, and objects whose members are all objects
// (or lists of objects) are flattened into labelled blocks before decoding.
// The JSON must be well formed; null stands for the empty text.
#pragma once

#include <string_view>

#include "platform/core/error.h"
#include "platform/hcl1/ast.h"

namespace brenvix::hcl1 {

// True when the first character that is not white space is "{".
bool LooksLikeJson(std::string_view text);

Result<NodePtr> ParseJsonDocument(std::string_view text);

}  // namespace brenvix::hcl1
