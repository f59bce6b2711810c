// The former name of text::Quote, for callers not yet moved to it.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/text.h"

namespace brenvix {

inline std::string GoQuote(std::string_view s) { return text::Quote(s); }

}  // namespace brenvix
