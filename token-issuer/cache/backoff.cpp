#include "token-issuer/cache/backoff.h"

#include <algorithm>

#include "platform/core/saturating.h"
#include "token-issuer/cache/cache_support.h"
#include "token-issuer/cache/load_calls.h"

namespace brenvix::cache::internal {

bool ServesHeld(const Error& failure) { return !IsNotFound(failure) && !IsRefusal(failure); }

Duration BackoffDelay(int failures, Duration lifetime) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // A record that lives for no time at all still spaces its failed calls.
  const Duration bound =
      std::max<Duration>(std::min<Duration>(seconds(30), lifetime / 4), milliseconds(100));
  Duration d = seconds(1);
  for (int i = 1; i < failures && d < bound; ++i) d *= 2;
  return std::min(d, bound);
}

bool Holds(const Backoff& b, TimePoint now, std::uint64_t era) {
  return b.failures > 0 && b.era == era && now < b.until;
}

bool MayProbe(const Backoff& b, TimePoint now) {
  // A refusal is the source's answer: asking sooner would only hear it again.
  return b.error && ServesHeld(*b.error) && SaturatingSub(now, b.failed_at) >= kProbeSpacing;
}

Backoff NextBackoff(const std::optional<Backoff>& prev, const Error& failure, TimePoint now,
                    Duration lifetime, std::uint64_t era) {
  Backoff b;
  // Failures before the source's last return do not count.
  if (prev && prev->era == era) b.failures = prev->failures;
  ++b.failures;
  b.failed_at = now;
  b.until = SaturatingAdd(now, BackoffDelay(b.failures, lifetime));
  b.error = failure;
  b.era = era;
  return b;
}

}  // namespace brenvix::cache::internal
