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

  FlightCore& Flight(int waiting, Duration at = {},
                     std::optional<SourceAddress> source = std::nullopt) {
    flights.push_back(std::make_unique<FlightCore>("k" + std::to_string(flights.size()), "k",
                                                   waiting > 0, At(at), source));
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
      {"hung refresh of a held record", seconds(10), 0, std::nullopt, false, Retry::kProbe},
      {"a later call answered", seconds(2), 0, milliseconds(1), false, Retry::kHedge},
      {"a later call answered, young call", milliseconds(1500), 1, milliseconds(1), false,
       Retry::kNone},
      // No hedge in the next two: the cache's probe, its turn being free.
      {"only an earlier call answered", seconds(3), 0, -seconds(1), false, Retry::kProbe},
      {"answered, its loader finishing", seconds(30), 1, milliseconds(1), true, Retry::kNone},
      {"a later call answered slowly, within twice its time", seconds(3), 0, milliseconds(1), false,
       Retry::kProbe, seconds(1)},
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
    Call* got = b.calls.Victim({&requester}, now, r.guess).call;
    EXPECT_EQ(got, r.want < 0 ? nullptr : calls[r.want]);
  }
}

// A load never gives up its own call for room, and given-up calls whose
// loaders still run hold back more room-making beyond the worker count.
TEST(LoadCalls, RoomIsNeverTakenFromTheRequesterNorBeyondTheDrainingBound) {
  Book b(1);
  FlightCore& f = b.Flight(1);
  Call& c = b.Start(f, {});
  EXPECT_EQ(b.calls.Victim({&f}, At(seconds(10)), true).call, nullptr);
  FlightCore& g = b.Flight(1);
  ASSERT_EQ(b.calls.Victim({&g}, At(seconds(10)), true).call, &c);
  b.calls.GiveUp(c, b.cancels);
  EXPECT_TRUE(b.calls.HasRoom());
  Call& d = b.Start(g, seconds(10));
  FlightCore& h = b.Flight(1);
  EXPECT_EQ(b.calls.Victim({&h}, At(seconds(20)), true).call, nullptr);  // c has not returned
  b.calls.Returned(c);
  EXPECT_EQ(b.calls.Victim({&h}, At(seconds(20)), true).call, &d);
}

// At the cap a source holding fewer calls than the one holding the most
// takes the worker of that one's oldest call, however young; one source
// alone, or sources holding as many, keep the rules above; and no source
// loses a call to one holding more.
TEST(LoadCalls, LoadsAreSharedAmongSources) {
  const SourceAddress a = SourceAddress::V4({127, 0, 0, 1});
  const SourceAddress b6 =
      SourceAddress::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1});
  const SourceAddress b6_same_64 =
      SourceAddress::V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 1, 0xff, 0, 0, 0, 0, 0, 0, 9});
  const SourceAddress c = SourceAddress::V4({127, 0, 0, 3});
  struct Held {
    std::optional<SourceAddress> source;
    Duration at;
    bool answered = false;
  };
  struct Row {
    const char* what;
    std::vector<Held> calls;
    std::optional<SourceAddress> asker;
    bool guess;
    int want;  // index into `calls`, or -1
    bool shared;
  };
  const Row rows[] = {
      {"another source's young calls",
       {{a, seconds(2)}, {a, seconds(1)}, {a, seconds(3)}},
       b6,
       false,
       1,
       true},
      {"one source alone", {{a, seconds(2)}, {a, seconds(1)}}, a, false, -1, false},
      {"as many as the asker's", {{a, seconds(1)}, {b6, seconds(2)}}, b6_same_64, false, -1, false},
      {"the source holding the most",
       {{b6, {}}, {a, seconds(2)}, {a, seconds(1)}, {c, seconds(3)}},
       c,
       false,
       2,
       true},
      {"an answered call stays", {{a, seconds(1), true}, {a, seconds(2)}}, c, false, 1, true},
      {"an asker without a source",
       {{a, seconds(2)}, {a, seconds(1)}},
       std::nullopt,
       false,
       -1,
       false},
      {"a guess spares a source holding fewer",
       {{c, {}}, {a, seconds(1)}, {a, seconds(1) + milliseconds(1)}},
       a,
       true,
       1,
       false},
  };
  const TimePoint now = At(seconds(4));
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Book book;
    std::vector<Call*> calls;
    for (const Held& h : r.calls) {
      Call& call = book.Start(book.Flight(1, h.at, h.source), h.at);
      if (h.answered) book.calls.Answered(call, At(h.at));
      calls.push_back(&call);
    }
    const LoadCalls::Room got = book.calls.Victim({nullptr, r.asker}, now, r.guess);
    EXPECT_EQ(got.call, r.want < 0 ? nullptr : calls[r.want]);
    EXPECT_EQ(got.shared, r.shared);
  }
}

}  // namespace
}  // namespace brenvix::cache::internal
