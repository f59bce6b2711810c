/*
 * Converts datetime and duration text to signed 64-bit millisecond counts and does the arithmetic
 * on them. A datetime counts from 1970-01-01 UTC, so earlier moments are negative, and ToDate and
 * ToTime split a count with a floored remainder to suit them. The parsers check shape before range
 * and return nullopt with a reason; the arithmetic reports overflow as nullopt instead of
 * wrapping.
 */
#include "platform/cedar/datetime.h"

#include <cstdint>

namespace brenvix::cedar {
namespace {

constexpr std::int64_t kMsPerDay = 86'400'000;

// Reads exactly n digits and sets *out on success alone. The length test comes first, so callers
// may ask for a field beyond the end of the text.
bool Digits(std::string_view s, std::size_t at, std::size_t n, int* out) {
  if (at + n > s.size()) return false;
  int v = 0;
  for (std::size_t k = at; k < at + n; ++k) {
    if (s[k] < '0' || s[k] > '9') return false;
    v = v * 10 + (s[k] - '0');
  }
  *out = v;
  return true;
}

bool LeapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12, since it indexes the table; ParseDatetime tests the month before it calls
// this.
int DaysInMonth(int y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// Days from 1970-01-01 to y-m-d in the proleptic Gregorian calendar.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, which puts the leap day last, so January and February belong to
  // the year before. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4
  // * 146097 + 135080 - 719468 = 0.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// For positive b the result lies in 0 to b - 1, where % keeps the sign of a: -1 modulo a day gives
// 86399999.
std::int64_t FloorMod(std::int64_t a, std::int64_t b) {
  std::int64_t r = a % b;
  return r < 0 ? r + b : r;
}

}  // namespace

std::optional<DatetimeValue> ParseDatetime(std::string_view s, std::string* why) {
  int year, month, day;
  // The size test must stay ahead of s[4] and s[7], which would otherwise read past the end of a
  // short text.
  if (!Digits(s, 0, 4, &year) || s.size() < 10 || s[4] != '-' || !Digits(s, 5, 2, &month) ||
      s[7] != '-' || !Digits(s, 8, 2, &day)) {
    *why = "invalid date pattern";
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > DaysInMonth(year, month)) {
    *why = "invalid date: " + std::string(s.substr(0, 10));
    return std::nullopt;
  }
  std::int64_t ms = DaysFromCivil(year, month, day) * kMsPerDay;
  if (s.size() == 10) return DatetimeValue{ms};

  int hh, mm, ss;
  if (s.size() < 19 || s[10] != 'T' || !Digits(s, 11, 2, &hh) || s[13] != ':' ||
      !Digits(s, 14, 2, &mm) || s[16] != ':' || !Digits(s, 17, 2, &ss)) {
    *why = "invalid hour/minute/second pattern";
    return std::nullopt;
  }
  // Second 60 is refused, so leap seconds cannot be written.
  if (hh > 23 || mm > 59 || ss > 59) {
    *why = "invalid hour/minute/second: " + std::string(s.substr(11, 8));
    return std::nullopt;
  }
  ms += (hh * 3600 + mm * 60 + ss) * 1000LL;
  std::string_view rest = s.substr(19);
  int millis = 0;
  // A fraction has exactly three digits: ".5Z" fails here, and ".1234Z" leaves "4Z", which fails
  // as a zone.
  if (!rest.empty() && rest[0] == '.') {
    if (!Digits(rest, 1, 3, &millis)) {
      *why = "invalid millisecond and/or offset pattern";
      return std::nullopt;
    }
    rest.remove_prefix(4);
  }
  ms += millis;
  // A time needs a zone; an empty rest falls through to the size test below and is refused.
  if (rest == "Z") return DatetimeValue{ms};
  int oh, om;
  if (rest.size() != 5 || (rest[0] != '+' && rest[0] != '-') || !Digits(rest, 1, 2, &oh) ||
      !Digits(rest, 3, 2, &om)) {
    *why = "invalid millisecond and/or offset pattern";
    return std::nullopt;
  }
  if (oh > 23 || om > 59) {
    *why = "invalid offset range: " + std::string(rest.substr(1));
    return std::nullopt;
  }
  // "+0200" gives 120 minutes, or 7200000 ms, so 11:35 at that offset becomes 09:35 UTC.
  std::int64_t offset = (oh * 60 + om) * 60'000LL;
  // Local time minus its offset is UTC.
  ms += rest[0] == '+' ? -offset : offset;
  return DatetimeValue{ms};
}

std::optional<DurationValue> ParseDuration(std::string_view s, std::string* why) {
  *why = "invalid duration pattern";
  // The reason is filled in beforehand, even for text that turns out valid, so it means something
  // only when nullopt is returned.
  bool negative = false;
  if (!s.empty() && s[0] == '-') {
    negative = true;
    s.remove_prefix(1);
  }
  if (s.empty()) return std::nullopt;
  struct Unit {
    std::string_view suffix;
    std::int64_t ms;
  };
  static constexpr Unit kUnits[] = {
      {"d", kMsPerDay}, {"h", 3'600'000}, {"m", 60'000}, {"s", 1000}, {"ms", 1}};
  __int128 total = 0;
  std::size_t next_unit = 0;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t start = i;
    __int128 count = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      count = count * 10 + (s[i] - '0');
      // The limit is one above INT64_MAX because the sign is applied last and the most negative
      // duration has that magnitude. Checking at each digit also keeps count, and its product with
      // the unit, well inside 128 bits.
      if (count > static_cast<__int128>(INT64_MAX) + 1) {
        *why = "duration overflows its representation";
        return std::nullopt;
      }
      ++i;
    }
    if (i == start) return std::nullopt;
    // "ms" before "m": the longer suffix wins.
    std::size_t unit = next_unit;
    bool found = false;
    for (std::size_t u = 0; u < std::size(kUnits); ++u) {
      std::string_view suffix = kUnits[u].suffix;
      if (s.substr(i).starts_with(suffix) && !(suffix == "m" && s.substr(i).starts_with("ms"))) {
        unit = u;
        found = true;
        break;
      }
    }
    // Units must come in table order, each at most once: after "h", next_unit is 2, so "2h1d" and
    // "1h1h" are refused. A count with no unit, as in "1h30", ends here too.
    if (!found || unit < next_unit) return std::nullopt;
    i += kUnits[unit].suffix.size();
    next_unit = unit + 1;
    total += count * kUnits[unit].ms;
    if (total > static_cast<__int128>(INT64_MAX) + 1) {
      *why = "duration overflows its representation";
      return std::nullopt;
    }
  }
  if (negative) total = -total;
  // Refuses 9223372036854775808ms but lets the same count through with a minus sign.
  if (total > INT64_MAX || total < INT64_MIN) {
    *why = "duration overflows its representation";
    return std::nullopt;
  }
  return DurationValue{static_cast<std::int64_t>(total)};
}

std::optional<DatetimeValue> Offset(DatetimeValue t, DurationValue d) {
  std::int64_t r;
  if (__builtin_add_overflow(t.ms, d.ms, &r)) return std::nullopt;
  return DatetimeValue{r};
}

std::optional<DurationValue> DurationSince(DatetimeValue t, DatetimeValue since) {
  std::int64_t r;
  if (__builtin_sub_overflow(t.ms, since.ms, &r)) return std::nullopt;
  return DurationValue{r};
}

std::optional<DatetimeValue> ToDate(DatetimeValue t) {
  std::int64_t r;
  // Subtracting the time of day can overflow only near the lowest representable moment, whose
  // midnight lies below the range.
  if (__builtin_sub_overflow(t.ms, FloorMod(t.ms, kMsPerDay), &r)) return std::nullopt;
  return DatetimeValue{r};
}

DurationValue ToTime(DatetimeValue t) { return DurationValue{FloorMod(t.ms, kMsPerDay)}; }

}  // namespace brenvix::cedar
