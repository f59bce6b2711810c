// Decodes the syntax tree of a document into the generic map, with the
// reference decoder's rules for repeated keys: a later value is converted
// to the type of the earlier one (texts, numbers, booleans) or appended to
// it (lists, blocks).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/hcl1/ast.h"
#include "platform/hcl1/hcl1.h"
#include "platform/hcl1/value.h"

namespace brenvix::hcl1 {

// `replaced`, when not null, learns of each value a repeated key replaced.
Result<Map> Decode(const Node& root, std::vector<Replaced>* replaced = nullptr);

// The text of a quoted string token; "${...}" passes through unchanged.
Result<std::string> Unquote(std::string_view quoted);
// The text of a heredoc token ("<<EOF\n...EOF\n", or "<<-EOF" to strip the
// closing line's indentation from every line).
std::string HeredocText(std::string_view token);

}  // namespace brenvix::hcl1
