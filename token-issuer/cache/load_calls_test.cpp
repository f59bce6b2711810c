// The rules of a load's calls: when a second call starts beside a first,
// which call makes room at the worker cap, and how long a key backs off.
#include "token-issuer/cache/load_calls.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace brenvix::cache::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const TimePoint kT0 = TimePoint(seconds(1'700'000'000));

TimePoint At(Duration d) { return kT0 + d; }

// Loads and their calls, made at chosen times on a clock of their own.
struct Book {
  explicit Book(std::int64_t workers = 8) : calls(workers) {}
  LoadCalls calls;
  std::vector<std::unique_ptr<FlightCore>> flights;
  std::vector<std::shared_ptr<Call>> started;
  std::vector<CancelFunc> cancels;

  FlightCore& Flight(int waiting, Duration at = {}) {
    flights.push_back(std::make_unique<FlightCore>("k" + std::to_string(flights.size()), "k",
                                                   waiting > 0, At(at)));
    flights.back()->waiting = waiting;
    return *flights.back();
  }
  Call& Start(FlightCore& f, Duration at) {
    auto c = calls.Start(f, Context::Background(), std::chrono::minutes(10), At(at));
    f.calls.push_back(c);
    started.push_back(c);
    return *c;
  }
  ~Book() {
    for (CancelFunc& c : cancels) c();
    for (auto& c : started) c->cancel();
  }
};

TEST(LoadCalls, WhenASecondCallStarts) {
  struct Row {
    const char* what;
    Duration first_age;  // the flight's one call, started this long before now
    int waiting;
    // Another flight's call started at this offset from the first call and
    // answered by the source; nullopt: the source answered nothing.
    std::optional<Duration> answered_at;
    bool first_answered;  // the source answered the first call itself
    Retry want;
    Duration took{};  // how long the source took to answer the other call
  };
  const Row rows[] = {
      {"young call, someone waits", milliseconds(1999), 1, std::nullopt, false, Retry::kNone},
      {"hung call, someone waits", seconds(2), 1, std::nullopt, false, Retry::kProbe},
      {"hung refresh nobody waits for", seconds(10), 0, std::nullopt, false, Retry::kNone},
      {"a later call answered", seconds(2), 0, milliseconds(1), false, Retry::kHedge},
      {"a later call answered, young call", milliseconds(1500), 1, milliseconds(1), false,
       Retry::kNone},
      {"only an earlier call answered", seconds(3), 0, -seconds(1), false, Retry::kNone},
      {"answered, its loader finishing", seconds(30), 1, milliseconds(1), true, Retry::kNone},
      {"a later call answered slowly, within twice its time", seconds(3), 0, milliseconds(1), false,
       Retry::kNone, seconds(1)},
      {"a later call answered slowly, beyond twice its time", seconds(3), 0, milliseconds(1), false,
       Retry::kHedge, milliseconds(999)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Book b;
    FlightCore& f = b.Flight(r.waiting);
    Call& first = b.Start(f, {});
    if (r.first_answered) b.calls.Answered(first, {});
    if (r.answered_at) {
      FlightCore& other = b.Flight(1);
      b.calls.Answered(b.Start(other, *r.answered_at), At(*r.answered_at + r.took));
    }
    EXPECT_EQ(b.calls.WantsRetry(f, At(r.first_age)), r.want);
  }
}

// Probes: one a second in the whole cache; after one, a key's newer call
// gives way to the next after a second, the first call staying.
TEST(LoadCalls, ProbesAreSpacedAndAKeyKeepsItsFirstCall) {
  Book b;
  FlightCore& f = b.Flight(1);
  FlightCore& g = b.Flight(1);
  Call& first = b.Start(f, {});
  b.Start(g, {});
  ASSERT_EQ(b.calls.WantsRetry(f, At(seconds(2))), Retry::kProbe);
  b.calls.PrepareRetry(f, Retry::kProbe, At(seconds(2)), b.cancels);
  Call& probe = b.Start(f, seconds(2));
  // Another key's probe waits for the cache's next turn.
  EXPECT_EQ(b.calls.WantsRetry(g, At(milliseconds(2999))), Retry::kNone);
  EXPECT_EQ(b.calls.WantsRetry(g, At(seconds(3))), Retry::kProbe);
  // The key's own next call comes a second after its last one.
  EXPECT_EQ(b.calls.WantsRetry(f, At(milliseconds(2999))), Retry::kNone);
  ASSERT_EQ(b.calls.WantsRetry(f, At(seconds(3))), Retry::kProbe);
  b.calls.PrepareRetry(f, Retry::kProbe, At(seconds(3)), b.cancels);
  EXPECT_TRUE(probe.given_up);
  EXPECT_FALSE(first.given_up);
  EXPECT_EQ(b.cancels.size(), 1u);
  EXPECT_EQ(b.calls.running(), 2);  // the first calls of f and g
  EXPECT_EQ(b.calls.draining(), 1);
  b.calls.Returned(probe);
  EXPECT_EQ(b.calls.draining(), 0);
}

TEST(LoadCalls, WhichCallMakesRoom) {
  struct Row {
    const char* what;
    bool guess;
    // Calls of other loads: start time, whether a caller waits, whether
    // the source answered it.
    std::vector<std::tuple<Duration, bool, bool>> calls;
    // Another load's call the source answered, started at this time.
    std::optional<Duration> answered_at;
    int want;  // index into `calls`, or -1
    Duration took{};  // how long the source took to answer that call
  };
  const Row rows[] = {
      {"young calls stay", true, {{seconds(3), true, false}}, std::nullopt, -1},
      {"no guess, none known to hang", false, {{{}, true, false}}, std::nullopt, -1},
      {"a guess takes the oldest",
       true,
       {{seconds(1), true, false}, {{}, true, false}},
       std::nullopt,
       1},
      {"one nobody waits for goes first",
       true,
       {{{}, true, false}, {seconds(1), false, false}},
       std::nullopt,
       1},
      {"known to hang without a guess",
       false,
       {{{}, true, false}, {seconds(3), true, false}},
       seconds(2),
       0},
      {"a call answered a moment after it started does not hang",
       false,
       {{seconds(2), true, false}},
       milliseconds(2999),
       -1},
      {"an answered call stays", true, {{{}, true, true}}, std::nullopt, -1},
      {"a slow source: not past twice the answer's time",
       false,
       {{{}, true, false}},
       seconds(2),
       -1,
       milliseconds(1500)},
      {"a slow source: past twice the answer's time",
       false,
       {{{}, true, false}},
       seconds(2),
       0,
       milliseconds(1499)},
  };
  const TimePoint now = At(seconds(4));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Book b;
    std::vector<Call*> calls;
    for (const auto& [at, waited, answered] : r.calls) {
      FlightCore& f = b.Flight(waited ? 1 : 0);
      Call& c = b.Start(f, at);
      if (answered) b.calls.Answered(c, At(at));
      calls.push_back(&c);
    }
    if (r.answered_at) {
      b.calls.Answered(b.Start(b.Flight(1), *r.answered_at), At(*r.answered_at + r.took));
    }
    FlightCore& requester = b.Flight(1);
    Call* got = b.calls.Victim(&requester, now, r.guess);
    EXPECT_EQ(got, r.want < 0 ? nullptr : calls[r.want]);
  }
}

// A load never gives up its own call for room, and given-up calls whose
// loaders still run hold back more room-making beyond the worker count.
TEST(LoadCalls, RoomIsNeverTakenFromTheRequesterNorBeyondTheDrainingBound) {
  Book b(1);
  FlightCore& f = b.Flight(1);
  Call& c = b.Start(f, {});
  EXPECT_EQ(b.calls.Victim(&f, At(seconds(10)), true), nullptr);
  FlightCore& g = b.Flight(1);
  ASSERT_EQ(b.calls.Victim(&g, At(seconds(10)), true), &c);
  b.calls.GiveUp(c, b.cancels);
  EXPECT_TRUE(b.calls.HasRoom());
  Call& d = b.Start(g, seconds(10));
  FlightCore& h = b.Flight(1);
  EXPECT_EQ(b.calls.Victim(&h, At(seconds(20)), true), nullptr);  // c has not returned
  b.calls.Returned(c);
  EXPECT_EQ(b.calls.Victim(&h, At(seconds(20)), true), &d);
}

TEST(LoadCalls, BackoffGrowsFromASecondAndStaysWellUnderTheLifetime) {
  struct Row {
    Duration lifetime;
    std::vector<Duration> waits;  // after 1, 2, ... failures in a row
  };
  const Row rows[] = {
      {std::chrono::minutes(1),
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(15), seconds(15)}},
      {std::chrono::hours(1),
       {seconds(1), seconds(2), seconds(4), seconds(8), seconds(16), seconds(30), seconds(30)}},
      {seconds(2), {milliseconds(500), milliseconds(500)}},
      {Duration::zero(), {milliseconds(100), milliseconds(100)}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.lifetime.count());
    for (std::size_t i = 0; i < r.waits.size(); ++i) {
      EXPECT_EQ(BackoffDelay(static_cast<int>(i) + 1, r.lifetime), r.waits[i]) << i + 1;
    }
  }
  EXPECT_EQ(BackoffDelay(1000, std::chrono::hours(1)), seconds(30));
}

}  // namespace
}  // namespace brenvix::cache::internal
