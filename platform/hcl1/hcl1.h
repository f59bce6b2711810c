// HCL version 1: parses a document into the generic map that the reference
// decoder produces. A document that starts with "{" is read as JSON, as the
// reference does. Errors read "At <line>:<column>: <message>".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/hcl1/lexer.h"
#include "platform/hcl1/value.h"

namespace brenvix::hcl1 {

// A key written twice in one object where the later value replaced the
// earlier one, as the decoder does with texts, numbers and booleans (lists
// and blocks append instead, keeping both).
struct Replaced {
  std::vector<std::string> path;  // the keys as written, from the top: {"server", "port"}
  Pos first;                      // the key whose value was replaced
  Pos second;                     // the key that replaced it
};

Result<Map> Parse(std::string_view text);
// The same, also telling of every value that a repeated key replaced.
Result<Map> Parse(std::string_view text, std::vector<Replaced>* replaced);

}  // namespace brenvix::hcl1
