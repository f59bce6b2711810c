// When a key set is fetched next, from the caching headers of the answer
// that brought it.
#pragma once

#include <optional>

#include "platform/core/clock.h"
#include "platform/httpclient/httpclient.h"

namespace brenvix::jwks {

// The max-age directive of a Cache-Control value ("public, max-age=300"), or
// nullopt when it has none or its value is not a decimal number. Directive
// names compare without regard to case; a quoted value is accepted.
std::optional<Duration> ParseMaxAge(std::string_view cache_control);

// An HTTP date (IMF-fixdate, RFC 850 or asctime form).
using httpclient::ParseHttpDate;

// The wait until the next fetch: the answer's Cache-Control max-age, else
// the time from `now` until its Expires date, each held between `min` and
// `max`; with neither (or neither readable), `min`. A `max` below `min`
// counts as `min`.
Duration NextFetchDelay(const httpclient::Headers& headers, TimePoint now, Duration min,
                        Duration max);

}  // namespace brenvix::jwks
