#include "token-issuer/cache/load_calls.h"

#include <algorithm>

#include "platform/core/saturating.h"

namespace brenvix::cache::internal {

namespace {

bool SinceAtLeast(const std::optional<TimePoint>& then, TimePoint now, Duration d) {
  return !then || SaturatingSub(now, *then) >= d;
}

}  // namespace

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
  if (f.waiting > 0 && SinceAtLeast(last_probe_, now, kProbeSpacing)) return Retry::kProbe;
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

Call* LoadCalls::Victim(const FlightCore* requester, TimePoint now, bool guess) const {
  if (draining_ >= max_) return nullptr;
  Call* best = nullptr;
  bool best_waited = false;
  for (Call* c : running_) {
    if (c->flight == requester || c->answered) continue;
    if (!Hung(*c, now) && !(guess && SaturatingSub(now, c->started) >= kRetryAfter)) continue;
    const bool waited = c->flight->waiting > 0;
    if (best == nullptr || (best_waited && !waited) ||
        (waited == best_waited && c->started < best->started)) {
      best = c;
      best_waited = waited;
    }
  }
  return best;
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

}  // namespace brenvix::cache::internal
