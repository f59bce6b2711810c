// The datetime and duration extension types: parsing from text and the
// arithmetic of their methods, all checked for overflow.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/cedar/value.h"

namespace brenvix::cedar {

// "YYYY-MM-DD", optionally followed by "Thh:mm:ss", optional ".SSS" and a
// zone "Z" or "+hhmm"/"-hhmm". On failure `why` says what is wrong.
std::optional<DatetimeValue> ParseDatetime(std::string_view text, std::string* why);

// An optional "-", then at least one of the units d, h, m, s, ms in this
// order, each with a count ("1d2h", "-90m", "250ms").
std::optional<DurationValue> ParseDuration(std::string_view text, std::string* why);

// The method results; nullopt on overflow.
std::optional<DatetimeValue> Offset(DatetimeValue t, DurationValue d);
std::optional<DurationValue> DurationSince(DatetimeValue t, DatetimeValue since);
std::optional<DatetimeValue> ToDate(DatetimeValue t);  // midnight (UTC) of t's day
DurationValue ToTime(DatetimeValue t);                 // time since that midnight

}  // namespace brenvix::cedar
