// The calls to the source that a refreshing cache's loads make, and the
// rules that start, double and give them up.
//
// A key's load makes one call at a time. A second starts beside it only
// when the first looks hung: unanswered for a while and either the source
// has answered a call started after it since (a hedge), or the source has
// answered nothing (a probe, at most one a second in the whole cache: how
// a source that comes back is noticed while the calls it took before stay
// unanswered, for a key with an expired record held as for one a caller
// waits for with nothing held). At most two calls of a key run at once; a
// third takes the place of the newer one. A call the source has answered
// whose loader still works (it waits for what the record needs) is never
// doubled.
//
// With every worker busy a first load makes room. Loads are shared among
// the sources of the requests that started them: a first load asked by a
// source that holds fewer calls than the source holding the most takes
// the worker of that source's oldest call, so that one client's names,
// however slowly the source answers them, cannot keep the loads of others
// out. Otherwise it gives up the oldest call known to hang (one started
// well before a call the source has answered since), or, once a second,
// the oldest call running a while, never one of a source that holds fewer
// calls than its own; calls that no caller waits for go first. Nothing
// younger is ever given up, so a slow source keeps its calls.
//
// Everything here is guarded by the cache's mutex.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/core/source_address.h"
#include "platform/sync/worker_threads.h"

namespace brenvix::cache::internal {

// Where a call's context holds what SourceAnswered (cache_support.h) calls.
inline constexpr std::string_view kAnsweredKey = "brenvix.cache.source-answered";

// A key's first call unanswered this long may get a second beside it.
inline constexpr Duration kRetryAfter = std::chrono::seconds(2);
// Probes and room made on a guess: at most one per this in a cache; and
// how long a key's later call runs before the next takes its place.
inline constexpr Duration kProbeSpacing = std::chrono::seconds(1);
// How often a caller waiting with nothing held looks again.
inline constexpr Duration kRecheck = std::chrono::milliseconds(500);
// A call hangs when the source answered one started this much later, and
// it has run this much beyond twice what that answer took (a source that
// is slow for every key is not taken for a hung one).
inline constexpr Duration kHungMargin = std::chrono::seconds(1);

struct FlightCore;

// One call of a load: its loader running on a worker thread.
struct Call {
  FlightCore* flight = nullptr;  // the load it serves; the call's thread keeps it alive
  TimePoint started{};           // on the cache's clock
  Context ctx = Context::Background();
  CancelFunc cancel;
  bool given_up = false;  // cancelled by the cache: no longer holds a worker
  bool answered = false;  // the source answered it; its loader is finishing
  // Made while the key's last calls failed in the current era: its answer
  // shows the source is back.
  bool after_failure = false;
  bool Live() const { return !given_up && !ctx.Done(); }
};

// What a key's load shares with the rules: its calls and its callers.
struct FlightCore {
  FlightCore(std::string text, std::string log_key, bool missing, TimePoint started,
             std::optional<SourceAddress> source = std::nullopt)
      : text(std::move(text)),
        log_key(std::move(log_key)),
        missing(missing),
        started(started),
        source(source) {}
  const std::string text;     // the key's text form, under which the load is found
  const std::string log_key;  // the key as log lines name it
  const bool missing;         // started with nothing held for the key
  const TimePoint started;    // on the cache's clock
  // Where the request that started it came from; none for a load no
  // request started.
  const std::optional<SourceAddress> source;
  std::condition_variable cv;
  std::vector<std::shared_ptr<Call>> calls;  // those whose loader has not returned
  int waiting = 0;                           // callers waiting with nothing held
  int retries = 0;                           // calls started beside the first
  bool ended = false;                        // its waiters have their answer

  bool HasLive() const;
  bool AnyAnswered() const;
  // The newest live call, or null.
  const Call* Newest() const;
};

enum class Retry { kNone, kHedge, kProbe };

// Work decided under the cache's mutex and done once it is released: calls
// to cancel, then loads to start on `threads` (none: nothing is started).
class After {
 public:
  explicit After(sync::WorkerThreads* threads) : threads_(threads) {}
  ~After() { Run(); }
  After(const After&) = delete;
  After& operator=(const After&) = delete;
  void Run();
  std::vector<CancelFunc> cancels;
  std::vector<std::function<void()>> spawns;

 private:
  sync::WorkerThreads* threads_;
};

class LoadCalls {
 public:
  explicit LoadCalls(std::int64_t max_workers) : max_(max_workers) {}

  bool HasRoom() const { return static_cast<std::int64_t>(running_.size()) < max_; }

  // Whether `f` gets a fresh call now, and of which kind.
  Retry WantsRetry(const FlightCore& f, TimePoint now) const;

  // A new call for `f`, holding a worker (HasRoom() must hold). Its context
  // is a child of `parent` that ends `deadline` after now, on real time.
  std::shared_ptr<Call> Start(FlightCore& f, const Context& parent, Duration deadline,
                              TimePoint now);

  // A retry is about to start: a probe takes the cache's probe turn, and of
  // two running calls the newer gives way (its cancel is queued).
  void PrepareRetry(FlightCore& f, Retry kind, TimePoint now, std::vector<CancelFunc>& cancels);

  // Who asks for room: its load (none for a load not started yet) and the
  // source of its request.
  struct Requester {
    const FlightCore* flight = nullptr;
    std::optional<SourceAddress> source;
  };
  // The call to give up so that a load of another key can start, or null;
  // `shared` tells that it was chosen to share the loads among sources.
  // `guess`: a call not known to hang may go (the caller's probe; or a first
  // load, at most once per kProbeSpacing, whose turn TakeRoomTurn records).
  struct Room {
    Call* call = nullptr;
    bool shared = false;
  };
  Room Victim(const Requester& requester, TimePoint now, bool guess) const;
  bool RoomTurn(TimePoint now) const;
  void TakeRoomTurn(TimePoint now) { last_room_ = now; }
  // Whether `c` is known to hang by `now`.
  bool Hung(const Call& c, TimePoint now) const;

  // The cache's probe turn for a key held back by its back-off: taken when
  // free (at most one probe per kProbeSpacing in the cache).
  bool TakeProbe(TimePoint now);

  // The era of the source's returns: back-offs of an earlier one are over.
  std::uint64_t era() const { return era_; }
  // A call of a failing key was answered: every back-off ends.
  void SourceIsBack() { ++era_; }

  // Cancels the call (queued in `cancels`, run outside the mutex) and
  // frees its worker; its thread still counts until its loader returns.
  void GiveUp(Call& c, std::vector<CancelFunc>& cancels);

  // The source answered `c` at `now` (its loader said so, or returned on
  // its own).
  void Answered(Call& c, TimePoint now);
  // The loader of `c` returned.
  void Returned(Call& c);

  std::int64_t running() const { return static_cast<std::int64_t>(running_.size()); }
  std::int64_t draining() const { return draining_; }

 private:
  const std::int64_t max_;
  std::vector<Call*> running_;  // the calls holding a worker
  std::int64_t draining_ = 0;   // given up, loader not yet returned
  // Whether `c` has run past the latest answered call's time, and started
  // before it.
  bool Overtaken(const Call& c, TimePoint now) const;

  // The latest start among calls the source answered, and how long the
  // source took to answer that one.
  std::optional<TimePoint> answered_since_;
  Duration answered_took_{};
  std::optional<TimePoint> last_probe_;
  std::optional<TimePoint> last_room_;
  std::uint64_t era_ = 0;
};

}  // namespace brenvix::cache::internal
