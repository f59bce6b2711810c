// Instants as text: the civil date and time of an instant and its RFC 3339
// form, with or without the fraction of a second and the zone offset.
#pragma once

#include <cstdint>
#include <string>

#include "platform/core/clock.h"

namespace brenvix::text {

// A date of the proleptic Gregorian calendar and a time of day.
struct CivilTime {
  std::int64_t year;
  int month;   // 1..12
  int day;     // 1..31
  int hour;    // 0..23
  int minute;  // 0..59
  int second;  // 0..59
};

// The civil time `unix_seconds` after 1970-01-01T00:00:00.
CivilTime CivilFromUnixSeconds(std::int64_t unix_seconds);

// An instant split into whole seconds since the epoch (rounded down, also
// before the epoch) and the nanoseconds past them.
struct UnixTime {
  std::int64_t seconds;
  std::uint32_t nanos;
};
UnixTime SplitUnixTime(TimePoint t);

// "2026-03-04" + `separator` + "10:15:30" (the year has four digits at least).
void AppendDateTime(std::string& out, const CivilTime& c, char separator);
// "." and the nanoseconds with their trailing zeros dropped; nothing for 0.
void AppendFraction(std::string& out, std::uint32_t nanos);
// "+01:00", "-05:30" ("+0100" without `colon`) for an offset east of UTC.
void AppendZoneOffset(std::string& out, std::int32_t offset_seconds, bool colon);

// RFC 3339 of `t` shown `offset_seconds` east of UTC: date and time, the
// fraction when `with_fraction` (none for a whole second), then "Z" for a
// zero offset, else the offset with a colon.
void AppendRFC3339(std::string& out, UnixTime t, std::int32_t offset_seconds, bool with_fraction);
// The same of a time point in UTC: "2026-03-04T10:15:30Z", with the
// fraction "2026-03-04T10:15:30.25Z".
std::string FormatRFC3339(TimePoint t, bool with_fraction);

}  // namespace brenvix::text
