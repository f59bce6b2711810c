// The lenient conversions of stored values to the types the readers ask
// for. None fails: a value that does not convert gives the zero value.
// Beside them, the strict readings that start-up holds every value to.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/settings/value.h"

namespace brenvix::settings {

std::string ToString(const Value& v);
bool ToBool(const Value& v);
std::int64_t ToInt(const Value& v);
std::uint16_t ToUint16(const Value& v);
double ToFloat64(const Value& v);
Duration ToDuration(const Value& v);
std::vector<std::string> ToStringSlice(const Value& v);

// The strict readings: the value when it reads cleanly as the type, else
// nullopt. What they accept reads the same through the conversions above.
// Booleans: the texts 1, t, T, TRUE, true, True, 0, f, F, FALSE, false,
// False, a file boolean, or a file number 0 or 1. Whole numbers: an integer
// text (sign, "0x", "0o", "0b" or a leading 0, "_" between digits),
// optionally followed by a point and zeros only ("8080.0"), or a whole file
// number. Floats: a finite float text or file number. Durations: a text
// with a unit on every number ("90s", "1m30s", "1.5h"), or a lone 0.
std::optional<bool> ReadBool(const Value& v);
std::optional<std::int64_t> ReadInt(const Value& v);
std::optional<double> ReadFloat64(const Value& v);
std::optional<Duration> ReadDuration(const Value& v);
// True for a text, a number or a boolean: what reads as a text.
bool IsScalar(const Value& v);

}  // namespace brenvix::settings
