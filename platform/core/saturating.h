// Time arithmetic for deadlines and expiry times built from configured or
// received durations: a result beyond the range sticks at its end instead of
// wrapping, so "292 years from now" is "never" rather than a time long past.
#pragma once

#include <chrono>

namespace brenvix {

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> SaturatingAdd(std::chrono::duration<Rep, Period> a,
                                                           std::chrono::duration<Rep, Period> b) {
  using D = std::chrono::duration<Rep, Period>;
  Rep sum{};
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    return b.count() > 0 ? D::max() : D::min();
  }
  return D(sum);
}

template <typename Rep, typename Period>
constexpr std::chrono::duration<Rep, Period> SaturatingSub(std::chrono::duration<Rep, Period> a,
                                                           std::chrono::duration<Rep, Period> b) {
  using D = std::chrono::duration<Rep, Period>;
  Rep diff{};
  if (__builtin_sub_overflow(a.count(), b.count(), &diff)) {
    return b.count() < 0 ? D::max() : D::min();
  }
  return D(diff);
}

// `t` moved by `d`, held within the time point's range.
template <typename Clock, typename Dur>
constexpr std::chrono::time_point<Clock, Dur> SaturatingAdd(std::chrono::time_point<Clock, Dur> t,
                                                            Dur d) {
  return std::chrono::time_point<Clock, Dur>(SaturatingAdd(t.time_since_epoch(), d));
}

// The time from `from` to `to`, held within the duration's range.
template <typename Clock, typename Dur>
constexpr Dur SaturatingSub(std::chrono::time_point<Clock, Dur> to,
                            std::chrono::time_point<Clock, Dur> from) {
  return SaturatingSub(to.time_since_epoch(), from.time_since_epoch());
}

}  // namespace brenvix
