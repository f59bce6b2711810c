// HCL version 1: parses a document into the generic map that the reference
// decoder produces. A document that starts with "{" is read as JSON, as the
// reference does. Errors read "At <line>:<column>: <message>".
#pragma once

#include <string_view>

#include "platform/core/error.h"
#include "platform/hcl1/value.h"

namespace brenvix::hcl1 {

Result<Map> Parse(std::string_view text);

}  // namespace brenvix::hcl1
