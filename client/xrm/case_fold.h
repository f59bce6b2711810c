// Case-insensitive comparison of UTF-8 texts (team names, media types)
// under Unicode case folding.
#pragma once

#include <string_view>

namespace xrm::internal {

// Equality under Unicode case folding (UTF-8 texts); bytes that are not
// UTF-8 compare as they are.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace xrm::internal
