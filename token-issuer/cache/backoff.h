// What a key's failed calls to the source mean for its callers: which
// failures still serve an expired record, how long a key backs off, what
// its callers get meanwhile, and when the source's return ends a back-off.
//
// An outage (no answer, a 5xx, 408 or 429, a garbled answer) serves the
// expired record as a slow source does. The source saying the key is gone
// (2001) or refusing it (cache_support.h: Refusal) is an answer about the
// key: its callers get the failure, while the record stays held so that a
// later success refreshes it.
//
// A failed call backs its key off: a second, doubling, held to a quarter
// of the record's lifetime and to 30 s. Meanwhile the key's callers get
// what its last failure gave them, without a call, except for the cache's
// probe: a key whose failure was an outage may call once a second is
// left in the whole cache, so that a source that answers again is seen at
// once however long the back-off. A call of a failing key that the source
// answers shows it is back: every back-off of the cache ends (an era
// passes), and each key asks again at its next lookup.
#pragma once

#include <cstdint>
#include <optional>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace brenvix::cache::internal {

// A key's failed calls in a row, and when the next may start.
struct Backoff {
  int failures = 0;
  TimePoint failed_at{};  // the last failure, on the cache's clock
  TimePoint until{};
  // The last failure: what the key's callers get meanwhile.
  std::optional<Error> error;
  // The era of the source's returns it was counted in.
  std::uint64_t era = 0;
};

// Whether callers that hold an expired record are served it after `failure`.
bool ServesHeld(const Error& failure);

// The wait after `failures` failed calls in a row: a second, doubling,
// held to a quarter of the record's `lifetime` and to 30 s.
Duration BackoffDelay(int failures, Duration lifetime);

// Whether `b` still holds the key's calls back at `now`, in `era`.
bool Holds(const Backoff& b, TimePoint now, std::uint64_t era);

// Whether a key held back by `b` may have the cache's probe at `now`
// (given that the cache's turn is free).
bool MayProbe(const Backoff& b, TimePoint now);

// The key's back-off after one more failed call, `prev` being its last
// one (none when it had none).
Backoff NextBackoff(const std::optional<Backoff>& prev, const Error& failure, TimePoint now,
                    Duration lifetime, std::uint64_t era);

}  // namespace brenvix::cache::internal
