/*
 * Checks the connection's decisions mostly as tables of cases, with no socket and no running
 * clock. Times are offsets from one fixed point, passed in by hand, so a deadline can be compared
 * exactly. A helper drives a fresh ConnectionState through its public calls into a wanted phase,
 * and the deadline and eviction checks start from there; the hold and answer checks start serving
 * and then feed it what the client did. The remaining rules are static functions, or need no
 * phase, and are asked directly. Cases sit on both sides of each limit, so a change from "more
 * than" to "at least" shows.
 */
#include "platform/http/connection_state.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brenvix::http {
namespace {

using namespace std::chrono_literals;
using Phase = ConnectionState::Phase;
using PeerEvent = ConnectionState::PeerEvent;
using Watch = ConnectionState::Watch;
using Time = ConnectionState::Time;

// Well away from the clock's zero, where a default Time stands: a deadline counted from a start
// that was never set would be 1000 s off and fail, and kT0 - 1ms is still an ordinary time.
const Time kT0 = Time() + 1000s;

// The version is written as 11 for HTTP/1.1 and 10 for HTTP/1.0; `truncated` stands for a body
// that was not read whole.
Request RequestOf(int version, bool truncated = false) {
  Request r;
  r.version = version;
  r.body_truncated = truncated;
  return r;
}

// A connection in `phase`, entered at `at` (for a body: the request begun
// then).
ConnectionState InPhase(Phase phase, Time at, const ConnectionLimits& limits = {}) {
  ConnectionState s(limits);
  switch (phase) {
    case Phase::kHandshake:
      s.StartHandshake(at);
      break;
    case Phase::kIdle:
      s.AwaitRequest(at);
      break;
    case Phase::kHead:
      s.StartRequest(at);
      break;
    case Phase::kBody:
      s.StartRequest(at);
      // HeadDone takes no time, so a body's deadline can only come from the time given to
      // StartRequest.
      s.HeadDone();
      break;
    case Phase::kServing:
      s.StartServing(at);
      break;
    case Phase::kDraining:
      s.StartDrain(at);
      break;
    case Phase::kClosed:
      // Closed takes no time either. Waiting first gives the connection a start at `at`, so only
      // its phase keeps it from being chosen for eviction.
      s.AwaitRequest(at);
      s.Closed();
      break;
  }
  return s;
}

// Each phase's deadline counts from where the rule says: the head's from
// the request's first byte, the body's from there too (the whole request
// within read_timeout), the rest from the phase's start.
TEST(ConnectionState, DeadlineOfEachPhase) {
  // Every limit has a different value, so a phase that used another one's limit would miss its
  // expected deadline.
  const ConnectionLimits all{.read_timeout = 60s,
                             .read_header_timeout = 20s,
                             .write_timeout = 70s,
                             .first_byte_timeout = 5s,
                             .handshake_timeout = 10s};
  // Handshake, first byte and head fall back to these 60 s. Serving does not: with write_timeout
  // at zero it has no deadline.
  const ConnectionLimits reads_only{.read_timeout = 60s};
  const ConnectionLimits none{};
  struct Case {
    std::string name;
    ConnectionLimits limits;
    Phase phase;
    Time deadline;
  };
  // Duration may be finer than the steady clock's tick, and such a conversion must be asked for.
  auto at = [](Duration d) { return kT0 + std::chrono::duration_cast<Time::duration>(d); };
  const Time never = ConnectionState::kNever;
  // With `all`, the head is due at 20 s and the body at 60 s, both from the same first byte.
  // Draining keeps its 500 ms even where no limit is set, so a closing connection cannot linger
  // without end.
  const std::vector<Case> cases = {
      {"handshake, its own limit", all, Phase::kHandshake, at(10s)},
      {"handshake under the read limit", reads_only, Phase::kHandshake, at(60s)},
      {"first byte, its own limit", all, Phase::kIdle, at(5s)},
      {"first byte under the read limit", reads_only, Phase::kIdle, at(60s)},
      {"first byte, no limit", none, Phase::kIdle, never},
      {"head", all, Phase::kHead, at(20s)},
      {"head under the read limit", reads_only, Phase::kHead, at(60s)},
      {"body from the request's start", all, Phase::kBody, at(60s)},
      {"body, no limit", none, Phase::kBody, never},
      {"serving", all, Phase::kServing, at(70s)},
      {"serving, no limit", reads_only, Phase::kServing, never},
      {"drain", none, Phase::kDraining, at(ConnectionState::kDrainLinger)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionState s = InPhase(c.phase, kT0, c.limits);
    EXPECT_EQ(s.phase(), c.phase);
    EXPECT_EQ(s.deadline(), c.deadline);
    EXPECT_EQ(s.Idle(), c.phase == Phase::kHandshake || c.phase == Phase::kIdle);
  }
}

TEST(ConnectionState, ContinueOnlyToHttp11ClientsThatAskedAndHaveNotBegun) {
  struct Case {
    int version;
    bool expects, begun, sends;
  };
  // Only the first row sends. The second fails because the body has begun, the third because
  // nobody asked, the fourth on the version alone, and the last on both version and asking.
  for (const Case& c : std::vector<Case>{{11, true, false, true},
                                         {11, true, true, false},
                                         {11, false, false, false},
                                         {10, true, false, false},
                                         {10, false, false, false}}) {
    SCOPED_TRACE(::testing::Message() << c.version << " " << c.expects << " " << c.begun);
    EXPECT_EQ(ConnectionState::SendsContinue(c.version, c.expects, c.begun), c.sends);
  }
}

// All four pairs of version and body state: each condition is enough on its own to forbid the
// switch.
TEST(ConnectionState, OnlyHttp11RequestsWithTheirBodyReadMayUpgrade) {
  EXPECT_TRUE(ConnectionState::MayUpgrade(RequestOf(11)));
  EXPECT_FALSE(ConnectionState::MayUpgrade(RequestOf(10)));
  EXPECT_FALSE(ConnectionState::MayUpgrade(RequestOf(11, /*truncated=*/true)));
  EXPECT_FALSE(ConnectionState::MayUpgrade(RequestOf(10, /*truncated=*/true)));
}

TEST(ConnectionState, HoldOnlyUntilALaterTime) {
  ConnectionState s({});
  EXPECT_EQ(s.HoldUntil(std::nullopt, kT0), std::nullopt);
  EXPECT_EQ(s.HoldUntil(kT0 - 1ms, kT0), std::nullopt);
  // A time equal to now is already reached, so it gives no hold rather than one of zero length;
  // one millisecond later does hold.
  EXPECT_EQ(s.HoldUntil(kT0, kT0), std::nullopt);
  EXPECT_EQ(s.HoldUntil(kT0 + 1ms, kT0), kT0 + 1ms);
}

// What the client does while its failed answer is held: only a reset or a
// socket error is "gone"; the end of its sending side is not.
TEST(ConnectionState, HoldEndsEarlyOnlyWhenTheClientIsReallyGone) {
  struct Event {
    PeerEvent event;
    std::size_t buffered;
    Watch next;
  };
  struct Case {
    std::string name;
    std::vector<Event> events;
    bool peer_closed;
  };
  const std::size_t kMax = ConnectionState::kMaxBufferedWhileHeld;
  // At exactly 65536 buffered bytes the socket is still read; at 65537 only errors are watched,
  // and a reset is still noticed there. After a half-close, an error wait that finds nothing leads
  // to kNothing, so the same wait is not started again and the timer alone ends the hold.
  const std::vector<Case> cases = {
      {"reset", {{PeerEvent::kError, 0, Watch::kGone}}, false},
      {"half-close, then the timer", {{PeerEvent::kEndOfStream, 0, Watch::kErrors}}, true},
      {"half-close, then a reset",
       {{PeerEvent::kEndOfStream, 0, Watch::kErrors}, {PeerEvent::kError, 0, Watch::kGone}},
       true},
      {"half-close, then an error wait that finds none",
       {{PeerEvent::kEndOfStream, 0, Watch::kErrors}, {PeerEvent::kFalseAlarm, 0, Watch::kNothing}},
       true},
      {"a pipelined request, then its end",
       {{PeerEvent::kData, 100, Watch::kReads}, {PeerEvent::kEndOfStream, 100, Watch::kErrors}},
       true},
      {"pipelined bytes up to the most kept", {{PeerEvent::kData, kMax, Watch::kReads}}, false},
      {"pipelined bytes beyond it: no more reads",
       {{PeerEvent::kData, kMax + 1, Watch::kErrors}, {PeerEvent::kError, kMax + 1, Watch::kGone}},
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionState s({});
    s.StartServing(kT0);
    EXPECT_EQ(s.StartHold(), Watch::kReads);
    // The events of a case go to one state in order, so a later answer may depend on an earlier
    // event. PeerClosed is checked after the last one: a reset alone does not set it, and a reset
    // after a half-close does not clear it.
    for (const Event& e : c.events) EXPECT_EQ(s.OnPeerEvent(e.event, e.buffered), e.next);
    EXPECT_EQ(s.PeerClosed(), c.peer_closed);
  }
}

TEST(ConnectionState, HowTheAnswerGoesOut) {
  struct Case {
    std::string name;
    Request req;
    bool keep_alive, upgrade_asked, shutting_down, peer_closed;
    std::size_t buffered;
    ConnectionState::AnswerPlan plan;
  };
  using Plan = ConnectionState::AnswerPlan;
  // Keep-alive needs the request's consent, a body read whole, no shutdown, and a client that can
  // still send or has already sent more: half-closed with 30 bytes buffered goes on, with 0 it
  // closes. An upgrade goes ahead even during a shutdown. One that may not switch is refused, with
  // 400 for HTTP/1.0 and 413 for an unread body, which is drained as well.
  const std::vector<Case> cases = {
      {"keep-alive", RequestOf(11), true, false, false, false, 0, Plan{.keep_alive = true}},
      {"the request asked to close", RequestOf(11), false, false, false, false, 0, Plan{}},
      {"body left unread", RequestOf(11, true), true, false, false, false, 0, Plan{.drain = true}},
      {"shutting down", RequestOf(11), true, false, true, false, 0, Plan{}},
      {"half-closed, nothing more buffered", RequestOf(11), true, false, false, true, 0, Plan{}},
      {"half-closed, a pipelined request buffered", RequestOf(11), true, false, false, true, 30,
       Plan{.keep_alive = true}},
      {"upgrade", RequestOf(11), true, true, false, false, 0, Plan{.upgrade = true}},
      {"upgrade while shutting down", RequestOf(11), true, true, true, false, 0,
       Plan{.upgrade = true}},
      {"upgrade asked by HTTP/1.0", RequestOf(10), true, true, false, false, 0,
       Plan{.refusal = 400}},
      {"upgrade after a body left unread", RequestOf(11, true), false, true, false, false, 0,
       Plan{.refusal = 413, .drain = true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionState s({});
    s.StartServing(kT0);
    // PlanAnswer has no argument for a half-close; it must remember the event. The watch returned
    // here does not matter.
    if (c.peer_closed) s.OnPeerEvent(PeerEvent::kEndOfStream, c.buffered);
    Plan p = s.PlanAnswer(c.req, c.keep_alive, c.upgrade_asked, c.shutting_down, c.buffered);
    // AnswerPlan has no equality operator, and comparing field by field also shows which one
    // differs.
    EXPECT_EQ(p.refusal, c.plan.refusal);
    EXPECT_EQ(p.upgrade, c.plan.upgrade);
    EXPECT_EQ(p.keep_alive, c.plan.keep_alive);
    EXPECT_EQ(p.drain, c.plan.drain);
  }
}

TEST(ConnectionState, RoomGivenBackAndReadSizes) {
  const std::size_t kKept = ConnectionState::kKeptBufferBytes;
  struct Shrink {
    std::size_t capacity, size;
    bool shrinks;
  };
  // A capacity of 16384 is kept and 16385 is given back. In a 2 MiB buffer, 8192 bytes of further
  // requests (half the kept size) still let it shrink, while 8193 keep it as it is.
  for (const Shrink& c : std::vector<Shrink>{{8192, 0, false},
                                             {kKept, 0, false},
                                             {kKept + 1, 0, true},
                                             {2 << 20, 0, true},
                                             {2 << 20, kKept / 2, true},
                                             {2 << 20, kKept / 2 + 1, false}}) {
    SCOPED_TRACE(::testing::Message() << c.capacity << " " << c.size);
    EXPECT_EQ(ConnectionState::ShrinksBuffer(c.capacity, c.size), c.shrinks);
  }
  struct Size {
    bool in_body;
    std::uint64_t left;
    std::size_t read;
  };
  // Outside a body the bytes left are ignored. Within one, the size is what is left, held between
  // 8192 and 65536: 300 left reads 8192, 20000 reads 20000, and 1 MiB reads 65536.
  for (const Size& c : std::vector<Size>{{false, 0, 8192},
                                         {false, 100000, 8192},
                                         {true, 0, 8192},
                                         {true, 300, 8192},
                                         {true, 20000, 20000},
                                         {true, 1 << 20, 65536}}) {
    SCOPED_TRACE(::testing::Message() << c.in_body << " " << c.left);
    EXPECT_EQ(ConnectionState::ReadSize(c.in_body, c.left), c.read);
  }
}

// Those waiting for a request go first, the longest waiting first; then
// those still sending a head; never one whose request is read or closed.
TEST(ConnectionState, EvictionChoosesTheLongestWaiting) {
  struct Conn {
    Phase phase;
    // Offset from kT0 at which the phase began: the smaller it is, the longer the connection has
    // waited.
    Duration since;
  };
  struct Case {
    std::string name;
    std::vector<Conn> conns;
    std::optional<std::size_t> chosen;
  };
  // The phase outranks the time: an idle connection begun at 9 s is chosen before a head begun at
  // 0 s. Handshakes and idle ones form one group, in which 4 s beats 5 s.
  const std::vector<Case> cases = {
      {"none", {}, std::nullopt},
      {"only busy ones",
       {{Phase::kBody, 0s}, {Phase::kServing, 0s}, {Phase::kDraining, 0s}, {Phase::kClosed, 0s}},
       std::nullopt},
      {"the longest idle", {{Phase::kIdle, 3s}, {Phase::kIdle, 1s}, {Phase::kIdle, 2s}}, 1},
      {"idle before a head begun earlier",
       {{Phase::kHead, 0s}, {Phase::kServing, 0s}, {Phase::kIdle, 9s}},
       2},
      {"a handshake counts as idle", {{Phase::kIdle, 5s}, {Phase::kHandshake, 4s}}, 1},
      {"the longest head when none is idle",
       {{Phase::kHead, 7s}, {Phase::kHead, 2s}, {Phase::kServing, 0s}},
       1},
      {"an evicted one is not chosen twice", {{Phase::kClosed, 0s}, {Phase::kIdle, 5s}}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<ConnectionState> states;
    for (const Conn& conn : c.conns) {
      states.push_back(
          InPhase(conn.phase, kT0 + std::chrono::duration_cast<Time::duration>(conn.since)));
    }
    // Pointers are taken only once `states` is full, as a push_back that grows the vector would
    // move its elements and leave earlier pointers dangling. The order stays the same, so the
    // chosen index matches the case's list.
    std::vector<const ConnectionState*> ptrs;
    for (const ConnectionState& s : states) ptrs.push_back(&s);
    EXPECT_EQ(ConnectionState::ChooseEviction(ptrs), c.chosen);
  }
}

}  // namespace
}  // namespace brenvix::http
