// Text forms the client's messages share: quoted strings as "%q" writes
// them, and floats in the shortest "g" form.
#pragma once

#include <string>
#include <string_view>

namespace xrm::internal {

// A double-quoted string with backslash escapes for quotes, backslashes and
// characters that do not print; bytes that are not UTF-8 as \x escapes.
std::string GoQuote(std::string_view s);

// The shortest "g"-style text that reads back as the same 32-bit float
// (exponent form for decimal exponents below -4 or from 6 on: "1e+06").
std::string FormatFloat32G(float f);

// Equality under Unicode case folding (UTF-8 texts); bytes that are not
// UTF-8 compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace xrm::internal
