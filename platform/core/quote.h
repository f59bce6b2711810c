// Double-quoted text with Go-style escapes, the form error messages use for
// quoted values ("%q").
#pragma once

#include <string>
#include <string_view>

namespace brenvix {

// `"` + s + `"` with \a \b \f \n \r \t \v \\ \" escaped, other control
// characters as \xNN or \uNNNN, invalid UTF-8 bytes as \xNN; printable
// characters, non-ASCII ones included, are kept.
std::string GoQuote(std::string_view s);

}  // namespace brenvix
