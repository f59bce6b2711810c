/*
 * Tracks which phase a connection is in and when that phase must end, and takes the decisions that
 * depend on it. It does no I/O and reads no clock: the caller passes in the time and carries out
 * what is returned. Phase changes set the deadline from the configured limits, while peer events
 * seen during a hold are remembered and later affect whether the connection is kept alive.
 */
#include "platform/http/connection_state.h"

#include <algorithm>

#include "platform/core/saturating.h"

namespace brenvix::http {
namespace {

using SteadyDuration = std::chrono::steady_clock::duration;

// A zero or negative limit means no deadline.
ConnectionState::Time After(ConnectionState::Time t, Duration d) {
  if (d.count() <= 0) return ConnectionState::kNever;
  return SaturatingAdd(t, std::chrono::duration_cast<SteadyDuration>(d));
}

// Lets an unset specific limit fall back to the general one; if both are unset, After yields no
// deadline.
Duration Or(Duration d, Duration otherwise) { return d.count() > 0 ? d : otherwise; }

}  // namespace

void ConnectionState::Enter(Phase phase, Time now, Duration limit) {
  phase_ = phase;
  since_ = now;
  deadline_ = After(now, limit);
}

void ConnectionState::StartHandshake(Time now) {
  Enter(Phase::kHandshake, now, Or(limits_.handshake_timeout, limits_.read_timeout));
}

void ConnectionState::AwaitRequest(Time now) {
  Enter(Phase::kIdle, now, Or(limits_.first_byte_timeout, limits_.read_timeout));
}

void ConnectionState::StartRequest(Time now) {
  request_start_ = now;
  Enter(Phase::kHead, now, Or(limits_.read_header_timeout, limits_.read_timeout));
}

// The body's deadline counts from the request's start, not from now: with a read timeout of 30 s
// and a head that took 10 s, 20 s remain. Hence StartRequest must come first, and since_ keeps its
// value.
void ConnectionState::HeadDone() {
  phase_ = Phase::kBody;
  deadline_ = After(request_start_, limits_.read_timeout);
}

void ConnectionState::StartServing(Time now) { Enter(Phase::kServing, now, limits_.write_timeout); }

void ConnectionState::StartDrain(Time now) { Enter(Phase::kDraining, now, kDrainLinger); }

std::size_t ConnectionState::ReadSize(bool in_body, std::uint64_t body_left) {
  if (!in_body || body_left == 0) return kReadSize;
  // Never below kReadSize, even when fewer body bytes remain, so one read may also take in bytes
  // after the body.
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(body_left, kReadSize, kBodyReadSize));
}

bool ConnectionState::SendsContinue(int version, bool expects_continue, bool body_begun) {
  // A client whose body has begun did not wait for the go-ahead, so none is sent.
  return version >= 11 && expects_continue && !body_begun;
}

bool ConnectionState::MayUpgrade(const Request& req) {
  return req.version >= 11 && !req.body_truncated;
}

std::optional<ConnectionState::Time> ConnectionState::HoldUntil(std::optional<Time> asked,
                                                                Time now) const {
  // A time already reached means no hold.
  if (asked && *asked > now) return asked;
  return std::nullopt;
}

ConnectionState::Watch ConnectionState::StartHold() const {
  // After the peer's end of stream a socket stays readable, so watching for reads would fire again
  // at once.
  return peer_closed_ ? Watch::kErrors : Watch::kReads;
}

ConnectionState::Watch ConnectionState::OnPeerEvent(PeerEvent event, std::size_t buffered) {
  switch (event) {
    case PeerEvent::kData:
      // Past the cap, reads are no longer watched, which bounds what a peer can pile up during a
      // hold.
      return buffered > kMaxBufferedWhileHeld ? Watch::kErrors : Watch::kReads;
    case PeerEvent::kEndOfStream:
      peer_closed_ = true;
      return Watch::kErrors;
    case PeerEvent::kError:
      return Watch::kGone;
    case PeerEvent::kFalseAlarm:
      return Watch::kNothing;
  }
  return Watch::kNothing;
}

ConnectionState::AnswerPlan ConnectionState::PlanAnswer(const Request& req, bool request_keep_alive,
                                                        bool upgrade_asked, bool shutting_down,
                                                        std::size_t buffered) const {
  AnswerPlan plan;
  plan.drain = req.body_truncated;
  if (upgrade_asked) {
    if (MayUpgrade(req)) {
      plan.upgrade = true;
    } else {
      // Whatever the handler answered (a 101), the connection stays HTTP.
      plan.refusal = req.body_truncated ? 413 : 400;
    }
    return plan;
  }
  // A peer that closed its sending side may still have whole requests buffered, so the connection
  // ends for that reason only once the buffer is empty.
  plan.keep_alive = request_keep_alive && !req.body_truncated && !shutting_down &&
                    !(peer_closed_ && buffered == 0);
  return plan;
}

bool ConnectionState::ShrinksBuffer(std::size_t capacity, std::size_t size) {
  return capacity > kKeptBufferBytes && size <= kKeptBufferBytes / 2;
}

// Picks the lowest tier, and within it the connection longest in its phase; the result is an index
// into `conns`, or nothing if none may go. For a head since 1, an idle since 5 and an idle since
// 3, the choice moves from index 0 to 1 to 2.
std::optional<std::size_t> ConnectionState::ChooseEviction(
    std::span<const ConnectionState* const> conns) {
  // Lower tiers go first; -1 never goes.
  auto tier = [](const ConnectionState& c) -> int {
    switch (c.phase()) {
      case Phase::kHandshake:
      case Phase::kIdle:
        return 0;
      case Phase::kHead:
        return 1;
      default:
        return -1;
    }
  };
  std::optional<std::size_t> best;
  for (std::size_t i = 0; i < conns.size(); ++i) {
    const int t = tier(*conns[i]);
    if (t < 0) continue;
    if (best) {
      const ConnectionState& b = *conns[*best];
      const int bt = tier(b);
      // On equal times the earlier index stays.
      if (t > bt || (t == bt && conns[i]->since() >= b.since())) continue;
    }
    best = i;
  }
  return best;
}

}  // namespace brenvix::http
