// HCL version-2 native syntax: parsing into a syntax tree and evaluating
// constant expressions (no variables, no functions). Supported: attributes,
// blocks with labels, comments, numbers, bools, null, quoted templates with
// escapes and interpolations, heredocs (plain and indented), tuples,
// objects, unary minus and not. Operators, conditionals, for expressions,
// splats and template directives are refused with a diagnostic.
#pragma once

#include <string_view>

#include "platform/core/error.h"
#include "platform/hcl2/ast.h"
#include "platform/hcl2/diagnostics.h"
#include "platform/hcl2/value.h"

namespace brenvix::hcl2 {

// Parses `content`; positions count from line 1, column 1. The error's text
// is the rendered diagnostic.
Result<File> Parse(std::string_view content, std::string_view filename);

// Evaluates a constant expression. Variables and function calls are errors
// ("Variables not allowed", "Function calls not allowed").
Value Evaluate(const Expr& expr, Diagnostics& diags);

}  // namespace brenvix::hcl2
