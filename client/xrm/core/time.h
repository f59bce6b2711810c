// The SDK's time: an instant with nanosecond precision and the zone offset it
// was read or set with, as RFC 3339 text carries it. The zero value is
// 0001-01-01T00:00:00Z.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace xrm {

class Time {
 public:
  Time() = default;  // the zero time

  // `offset_seconds` is the zone offset east of UTC in which the time is
  // shown (and written); it does not change the instant.
  static Time FromUnix(std::int64_t seconds, std::int32_t nanos = 0,
                       std::int32_t offset_seconds = 0);
  static Time FromTimePoint(brenvix::TimePoint t, std::int32_t offset_seconds = 0);
  // Civil date and time as shown in the zone `offset_seconds`; fields are
  // not range-checked (overflowing fields carry over).
  static Time FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
                        std::int32_t nanos = 0, std::int32_t offset_seconds = 0);

  // RFC 3339: "2006-01-02T15:04:05[.fraction](Z|+hh:mm|-hh:mm)". A fraction
  // of more than nine digits is truncated to nanoseconds.
  static brenvix::Result<Time> Parse(std::string_view text);
  // RFC 3339 in the time's own offset ("Z" for UTC), fraction without
  // trailing zeros. Fails for a year outside 0..9999 in that offset.
  brenvix::Result<std::string> Format() const;

  std::int64_t Unix() const;  // seconds since 1970-01-01T00:00:00Z
  std::int32_t Nanosecond() const { return nanos_; }
  std::int32_t OffsetSeconds() const { return offset_; }
  brenvix::TimePoint ToTimePoint() const;
  bool IsZero() const { return seconds_ == 0 && nanos_ == 0; }
  // Same instant, whatever the offsets.
  bool Equal(const Time& o) const { return seconds_ == o.seconds_ && nanos_ == o.nanos_; }
  // Same instant and same offset.
  friend bool operator==(const Time&, const Time&) = default;

 private:
  std::int64_t seconds_ = 0;  // since 0001-01-01T00:00:00Z
  std::int32_t nanos_ = 0;    // 0..999'999'999
  std::int32_t offset_ = 0;   // seconds east of UTC
};

}  // namespace xrm
