#include "token-issuer/cache/load_calls.h"

#include <algorithm>
#include <map>

#include "platform/core/saturating.h"

namespace brenvix::cache::internal {

namespace {

bool SinceAtLeast(const std::optional<TimePoint>& then, TimePoint now, Duration d) {
  return !then || SaturatingSub(now, *then) >= d;
}

}  // namespace

void After::Run() {
  for (CancelFunc& c : cancels) c();
  cancels.clear();
  for (auto& f : spawns) {
    try {
      threads_->Spawn(f);
    } catch (...) {
      f();  // no thread to be had: the call runs here rather than never
    }
  }
  spawns.clear();
}

bool FlightCore::HasLive() const {
  return std::any_of(calls.begin(), calls.end(), [](const auto& c) { return c->Live(); });
}

bool FlightCore::AnyAnswered() const {
  return std::any_of(calls.begin(), calls.end(),
                     [](const auto& c) { return c->Live() && c->answered; });
}

const Call* FlightCore::Newest() const {
  const Call* newest = nullptr;
  for (const auto& c : calls) {
    if (c->Live() && (!newest || c->started >= newest->started)) newest = c.get();
  }
  return newest;
}

Retry LoadCalls::WantsRetry(const FlightCore& f, TimePoint now) const {
  // Calls given up whose loaders have not returned yet (a loader that does
  // not heed its context) hold threads: no more until they are gone.
  if (draining_ >= max_) return Retry::kNone;
  if (f.ended || f.AnyAnswered()) return Retry::kNone;
  const Call* newest = f.Newest();
  if (newest == nullptr) return Retry::kNone;
  const Duration gate = f.retries == 0 ? kRetryAfter : kProbeSpacing;
  if (SaturatingSub(now, newest->started) < gate) return Retry::kNone;
  if (Overtaken(*newest, now)) return Retry::kHedge;
  if (SinceAtLeast(last_probe_, now, kProbeSpacing)) return Retry::kProbe;
  return Retry::kNone;
}

std::shared_ptr<Call> LoadCalls::Start(FlightCore& f, const Context& parent, Duration deadline,
                                       TimePoint now) {
  auto c = std::make_shared<Call>();
  c->flight = &f;
  c->started = now;
  c->ctx = parent.WithTimeout(deadline, &c->cancel);
  running_.push_back(c.get());
  return c;
}

void LoadCalls::PrepareRetry(FlightCore& f, Retry kind, TimePoint now,
                             std::vector<CancelFunc>& cancels) {
  ++f.retries;
  if (kind == Retry::kProbe) last_probe_ = now;
  std::vector<Call*> live;
  for (const auto& c : f.calls) {
    if (c->Live()) live.push_back(c.get());
  }
  if (live.size() < 2) return;
  // The first call stays: it has waited longest for its answer.
  std::sort(live.begin(), live.end(),
            [](const Call* a, const Call* b) { return a->started < b->started; });
  for (std::size_t i = 1; i < live.size(); ++i) GiveUp(*live[i], cancels);
}

bool LoadCalls::Overtaken(const Call& c, TimePoint now) const {
  return answered_since_ && *answered_since_ > c.started &&
         SaturatingSub(now, c.started) > SaturatingAdd(answered_took_ * 2, kHungMargin);
}

bool LoadCalls::Hung(const Call& c, TimePoint now) const {
  return c.ctx.Done() ||
         (Overtaken(c, now) && *answered_since_ > SaturatingAdd(c.started, kHungMargin));
}

namespace {

// One source's running calls: how many, and the oldest one that may go.
struct Tally {
  std::int64_t held = 0;
  Call* oldest = nullptr;
};
// Ordered: no hash a flood of names could aim at.
using Tallies = std::map<SourceAddress, Tally>;

Tallies TallyBySource(const std::vector<Call*>& running, const FlightCore* requester) {
  Tallies tallies;
  for (Call* c : running) {
    if (!c->flight->source) continue;
    Tally& t = tallies[*c->flight->source];
    ++t.held;
    if (c->flight == requester || c->answered) continue;
    if (t.oldest == nullptr || c->started < t.oldest->started) t.oldest = c;
  }
  return tallies;
}

std::int64_t HeldBy(const Tallies& tallies, const std::optional<SourceAddress>& source) {
  if (!source) return 0;
  auto it = tallies.find(*source);
  return it == tallies.end() ? 0 : it->second.held;
}

// The oldest call that may go of the source holding the most, when it
// holds more than `mine`; between sources holding as many, the one whose
// oldest call began first.
Call* SharedVictim(const Tallies& tallies, std::int64_t mine) {
  const Tally* top = nullptr;
  for (const auto& [_, t] : tallies) {
    if (t.oldest == nullptr) continue;
    if (top == nullptr || t.held > top->held ||
        (t.held == top->held && t.oldest->started < top->oldest->started)) {
      top = &t;
    }
  }
  return top && top->held > mine ? top->oldest : nullptr;
}

}  // namespace

LoadCalls::Room LoadCalls::Victim(const Requester& requester, TimePoint now, bool guess) const {
  if (draining_ >= max_) return {};
  const Tallies tallies = TallyBySource(running_, requester.flight);
  const std::int64_t mine = HeldBy(tallies, requester.source);
  if (requester.source) {
    if (Call* c = SharedVictim(tallies, mine)) return {c, true};
  }
  Call* best = nullptr;
  bool best_waited = false;
  for (Call* c : running_) {
    if (c->flight == requester.flight || c->answered) continue;
    if (!Hung(*c, now) && !(guess && SaturatingSub(now, c->started) >= kRetryAfter)) continue;
    // A source never loses a call to one that holds more.
    if (requester.source && c->flight->source && HeldBy(tallies, c->flight->source) < mine) {
      continue;
    }
    const bool waited = c->flight->waiting > 0;
    if (best == nullptr || (best_waited && !waited) ||
        (waited == best_waited && c->started < best->started)) {
      best = c;
      best_waited = waited;
    }
  }
  return {best, false};
}

bool LoadCalls::TakeProbe(TimePoint now) {
  if (!SinceAtLeast(last_probe_, now, kProbeSpacing)) return false;
  last_probe_ = now;
  return true;
}

bool LoadCalls::RoomTurn(TimePoint now) const {
  return SinceAtLeast(last_room_, now, kProbeSpacing);
}

void LoadCalls::GiveUp(Call& c, std::vector<CancelFunc>& cancels) {
  if (c.given_up) return;
  c.given_up = true;
  std::erase(running_, &c);
  ++draining_;
  cancels.push_back(c.cancel);
}

void LoadCalls::Answered(Call& c, TimePoint now) {
  c.answered = true;
  if (!answered_since_ || c.started > *answered_since_) {
    answered_since_ = c.started;
    answered_took_ = SaturatingSub(now, c.started);
  }
}

void LoadCalls::Returned(Call& c) {
  if (c.given_up) {
    --draining_;
  } else {
    std::erase(running_, &c);
  }
}

}  // namespace brenvix::cache::internal
