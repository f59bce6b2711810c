/*
 * Turns instants into civil dates and writes them as text. FormatRFC3339 splits a time point into
 * seconds and nanoseconds and passes them to AppendRFC3339, which adds the zone offset to the
 * seconds, converts the sum to a civil time, and appends date and time, fraction and zone in that
 * order. The append functions add to the caller's string and keep what it holds. Both splits round
 * down, so an instant before the epoch still gets a time of day and nanoseconds that are not
 * negative.
 */
#include "platform/core/time_text.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <iterator>

namespace brenvix::text {
namespace {

// C++ division rounds towards zero, so a quotient with a remainder and operands of unlike sign is
// lowered by one: -1 / 86400 gives -1, not 0. `b` must not be zero.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

CivilTime CivilFromUnixSeconds(std::int64_t unix_seconds) {
  const std::int64_t days = FloorDiv(unix_seconds, 86400);
  const std::int64_t secs = unix_seconds - days * 86400;
  // Days to a date after H. Hinnant's civil_from_days.
  const std::int64_t z = days + 719468;
  const std::int64_t era = FloorDiv(z, 146097);
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const int day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  const int month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  return CivilTime{yoe + era * 400 + (month <= 2),
                   month,
                   day,
                   static_cast<int>(secs / 3600),
                   static_cast<int>(secs / 60 % 60),
                   static_cast<int>(secs % 60)};
}

UnixTime SplitUnixTime(TimePoint t) {
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t secs = FloorDiv(ns, 1'000'000'000);
  return UnixTime{secs, static_cast<std::uint32_t>(ns - secs * 1'000'000'000)};
}

void AppendDateTime(std::string& out, const CivilTime& c, char separator) {
  if (c.year < 0 || c.year > 9999) {
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", c.year, c.month,
                   c.day, separator, c.hour, c.minute, c.second);
    return;
  }
  char b[19];
  const int fields[] = {c.month, c.day, c.hour, c.minute, c.second};
  // Guards the table lookup below, which has entries for 0..99 only.
  const bool two_digit_fields =
      std::all_of(std::begin(fields), std::end(fields), [](int v) { return v >= 0 && v < 100; });
  if (two_digit_fields) {
    // Every token carries a few of these: written two digits at a time from
    // a table, not formatted.
    static constexpr auto kPairs = [] {
      std::array<std::array<char, 2>, 100> t{};
      for (int v = 0; v < 100; ++v) {
        t[v] = {static_cast<char>('0' + v / 10), static_cast<char>('0' + v % 10)};
      }
      return t;
    }();
    auto two = [&b](int at, std::int64_t v) { std::memcpy(b + at, kPairs[v].data(), 2); };
    two(0, c.year / 100);
    two(2, c.year % 100);
    two(5, c.month);
    two(8, c.day);
    two(11, c.hour);
    two(14, c.minute);
    two(17, c.second);
  } else {
    // Fields no instant has: their last digits, as before.
    auto digits = [&b](int at, std::int64_t v, int n) {
      for (int i = n - 1; i >= 0; --i, v /= 10) b[at + i] = static_cast<char>('0' + v % 10);
    };
    digits(0, c.year, 4);
    digits(5, c.month, 2);
    digits(8, c.day, 2);
    digits(11, c.hour, 2);
    digits(14, c.minute, 2);
    digits(17, c.second, 2);
  }
  b[4] = '-';
  b[7] = '-';
  b[10] = separator;
  b[13] = ':';
  b[16] = ':';
  out.append(b, sizeof b);
}

void AppendFraction(std::string& out, std::uint32_t nanos) {
  if (nanos == 0) return;
  char digits[9];
  std::uint32_t rest = nanos;
  for (int i = 8; i >= 0; --i) {
    digits[i] = static_cast<char>('0' + rest % 10);
    rest /= 10;
  }
  // Needs `nanos` below 1'000'000'000, as SplitUnixTime gives it: a nonzero digit then ends the
  // loop. 250000000 keeps "25".
  std::size_t n = 9;
  while (digits[n - 1] == '0') --n;
  out += '.';
  out.append(digits, n);
}

void AppendZoneOffset(std::string& out, std::int32_t offset_seconds, bool colon) {
  // Splitting the sign off keeps the minutes positive: -19800 gives 5 and 30. Odd seconds are
  // dropped.
  const std::int32_t a = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  const char sign = offset_seconds < 0 ? '-' : '+';
  if (colon) {
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", sign, a / 3600, a / 60 % 60);
  } else {
    fmt::format_to(std::back_inserter(out), "{}{:02}{:02}", sign, a / 3600, a / 60 % 60);
  }
}

void AppendRFC3339(std::string& out, UnixTime t, std::int32_t offset_seconds, bool with_fraction) {
  // The offset is added before the conversion, so the date can change too.
  AppendDateTime(out, CivilFromUnixSeconds(t.seconds + offset_seconds), 'T');
  if (with_fraction) AppendFraction(out, t.nanos);
  if (offset_seconds == 0) {
    out += 'Z';
  } else {
    AppendZoneOffset(out, offset_seconds, true);
  }
}

std::string FormatRFC3339(TimePoint t, bool with_fraction) {
  std::string out;
  AppendRFC3339(out, SplitUnixTime(t), 0, with_fraction);
  return out;
}

}  // namespace brenvix::text
