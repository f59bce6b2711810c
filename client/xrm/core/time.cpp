/*
 * Converts between civil dates, Unix seconds, time points and RFC 3339 text. Parse checks the text
 * and hands its fields to FromCivil, which turns them into a day count, takes off the zone offset
 * and ends in FromUnix, as FromTimePoint does. FromUnix brings the nanoseconds into range and
 * moves the seconds to the year 1 epoch, and Unix undoes that shift for Format and ToTimePoint.
 */
#include "client/xrm/core/time.h"

#include <fmt/format.h>

#include "platform/core/json_writer.h"
#include "platform/core/time_text.h"

namespace xrm {
namespace {

// Seconds from 0001-01-01 to 1970-01-01.
constexpr std::int64_t kUnixToInternal = 719162LL * 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (H. Hinnant's algorithm).
std::int64_t DaysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // January and February count as the end of the previous year, which puts the leap day last, so
  // it shifts no other month.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  // Day of a year that starts on 1 March. For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306;
  // doe is then 135080, and 4 * 146097 + 135080 - 719468 gives 0.
  const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// Rounds towards negative infinity where plain division rounds towards zero: -1 by 12 gives -1,
// not 0. Remainders taken from it are therefore not negative for a positive divisor.
std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

bool IsLeap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// `m` must be 1 to 12, since it indexes the table.
int DaysIn(std::int64_t y, int m) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && IsLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` digits and leaves `out` untouched on failure, including when the text is too
// short.
bool Digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  out = v;
  return true;
}

brenvix::Error BadTime(std::string_view text, std::string_view why) {
  return brenvix::Error::New("invalid time {}: {}", brenvix::json::Quote(text), why);
}

}  // namespace

Time Time::FromUnix(std::int64_t seconds, std::int32_t nanos, std::int32_t offset_seconds) {
  Time t;
  // The carry keeps nanos_ within 0 to 999'999'999: a `nanos` of -1 gives a carry of -1, so one
  // second less and 999'999'999 nanoseconds.
  std::int64_t carry = FloorDiv(nanos, 1'000'000'000);
  t.seconds_ = seconds + carry + kUnixToInternal;
  t.nanos_ = static_cast<std::int32_t>(nanos - carry * 1'000'000'000);
  t.offset_ = offset_seconds;
  return t;
}

Time Time::FromTimePoint(brenvix::TimePoint tp, std::int32_t offset_seconds) {
  const std::int64_t ns = tp.time_since_epoch().count();
  const std::int64_t s = FloorDiv(ns, 1'000'000'000);
  return FromUnix(s, static_cast<std::int32_t>(ns - s * 1'000'000'000), offset_seconds);
}

Time Time::FromCivil(std::int64_t year, int month, int day, int hour, int minute, int second,
                     std::int32_t nanos, std::int32_t offset_seconds) {
  // Normalise the month first so that DaysFromCivil sees 1..12.
  std::int64_t m0 = month - 1;
  // The year must take its carry before m0 is reduced. Month 14 has m0 13, giving the next year
  // and February; month 0 has m0 -1, giving the previous year and December.
  year += FloorDiv(m0, 12);
  m0 -= FloorDiv(m0, 12) * 12;
  // Counting from the first of the month lets a day past its end run on into the next month.
  const std::int64_t days = DaysFromCivil(year, m0 + 1, 1) + (day - 1);
  const std::int64_t local = days * 86400 + hour * 3600LL + minute * 60LL + second;
  return FromUnix(local - offset_seconds, nanos, offset_seconds);
}

std::int64_t Time::Unix() const { return seconds_ - kUnixToInternal; }

brenvix::TimePoint Time::ToTimePoint() const {
  return brenvix::TimePoint(std::chrono::seconds(Unix()) + std::chrono::nanoseconds(nanos_));
}

brenvix::Result<Time> Time::Parse(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before the fixed positions are indexed, as the text may be shorter than
  // 19 characters.
  if (!Digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !Digits(s, 5, 2, month) ||
      s[7] != '-' || !Digits(s, 8, 2, day) || s[10] != 'T' || !Digits(s, 11, 2, hour) ||
      s[13] != ':' || !Digits(s, 14, 2, minute) || s[16] != ':' || !Digits(s, 17, 2, second)) {
    return std::unexpected(BadTime(s, "not RFC 3339 text"));
  }
  if (month < 1 || month > 12) return std::unexpected(BadTime(s, "month out of range"));
  // Relies on the month check above, because DaysIn does not check its index.
  if (day < 1 || day > DaysIn(year, month)) return std::unexpected(BadTime(s, "day out of range"));
  if (hour > 23) return std::unexpected(BadTime(s, "hour out of range"));
  if (minute > 59) return std::unexpected(BadTime(s, "minute out of range"));
  // A leap second written as :60 is refused.
  if (second > 59) return std::unexpected(BadTime(s, "second out of range"));
  std::size_t pos = 19;
  std::int32_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    std::size_t n = pos + 1;
    int digits = 0;
    while (n < s.size() && s[n] >= '0' && s[n] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[n] - '0');
        ++digits;
      }
      ++n;
    }
    if (n == pos + 1) return std::unexpected(BadTime(s, "empty fraction"));
    // Scales a short fraction up to nanoseconds: .12 is read as 12 with two digits, and seven more
    // zeros make it 120'000'000.
    for (; digits < 9; ++digits) nanos *= 10;
    pos = n;
  }
  std::int32_t offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!Digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !Digits(s, pos + 4, 2, om)) {
      return std::unexpected(BadTime(s, "bad zone offset"));
    }
    if (oh > 23 || om > 59) return std::unexpected(BadTime(s, "zone offset out of range"));
    // The sign covers hours and minutes together, so -05:30 gives -19800.
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::unexpected(BadTime(s, "missing zone offset"));
  }
  if (pos != s.size()) return std::unexpected(BadTime(s, "extra text after the time"));
  return FromCivil(year, month, day, hour, minute, second, nanos, offset);
}

brenvix::Result<std::string> Time::Format() const {
  // The year is judged in the time's own offset: 9999-12-31T23:30:00Z shown at +01:00 falls in
  // year 10000 and fails.
  const std::int64_t year = brenvix::text::CivilFromUnixSeconds(Unix() + offset_).year;
  if (year < 0 || year > 9999) {
    return brenvix::Failf("cannot write a time whose year lies outside 0 to 9999");
  }
  std::string out;
  brenvix::text::AppendRFC3339(out, {Unix(), static_cast<std::uint32_t>(nanos_)}, offset_,
                               /*with_fraction=*/true);
  return out;
}

}  // namespace xrm
