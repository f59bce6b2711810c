// What a key's failures give its callers, how long it backs off, and how
// the source's return ends a back-off.
#include "token-issuer/cache/backoff.h"

#include <gtest/gtest.h>

#include "token-issuer/cache/cache_support.h"

namespace brenvix::cache::internal {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

const TimePoint kT0 = TimePoint(seconds(1'700'000'000));

TEST(Backoff, AnOutageServesTheHeldRecordAndAnAnswerAboutTheKeyDoesNot) {
  const Error outage("connection refused");
  struct Row {
    const char* what;
    Error failure;
    bool serves;
  };
  const Row rows[] = {
      {"no answer", outage, true},
      {"a time-out", Error::Wrap("cache.update", ErrContextDeadlineExceeded()), true},
      {"gone", Error::Wrap("error on update", ErrNotFound()), false},
      {"refused", Refusal(Error("non-successful status code: 403")), false},
      {"refused, wrapped on its way up",
       Error::Wrap("cache.update: failed to update from external",
                   Refusal(Error("non-successful status code: 410"))),
       false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(ServesHeld(r.failure), r.serves);
  }
  // A refusal keeps the text of what it marks.
  EXPECT_EQ(Refusal(outage).Message(), "connection refused");
  EXPECT_FALSE(IsRefusal(outage));
}

TEST(Backoff, GrowsFromASecondAndStaysWellUnderTheLifetime) {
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

// Failures count up within an era; the source's return ends the back-off
// at once, and the next failure counts from one again.
TEST(Backoff, TheSourcesReturnEndsItAndTheCountStartsAgain) {
  const Error outage("no answer");
  Backoff b = NextBackoff(std::nullopt, outage, kT0, std::chrono::hours(1), 0);
  b = NextBackoff(b, outage, kT0 + seconds(1), std::chrono::hours(1), 0);
  EXPECT_EQ(b.failures, 2);
  EXPECT_EQ(b.until, kT0 + seconds(3));
  EXPECT_TRUE(Holds(b, kT0 + milliseconds(2999), 0));
  EXPECT_FALSE(Holds(b, kT0 + seconds(3), 0));
  EXPECT_FALSE(Holds(b, kT0 + seconds(2), 1));

  b = NextBackoff(b, outage, kT0 + seconds(2), std::chrono::hours(1), 1);
  EXPECT_EQ(b.failures, 1);
  EXPECT_EQ(b.until, kT0 + seconds(3));
}

// The cache's probe goes to a key whose failure was an outage, a second
// after its last call; a refused key waits out its back-off.
TEST(Backoff, OnlyAnOutageIsProbed) {
  const Backoff outage = NextBackoff(std::nullopt, Error("500"), kT0, std::chrono::hours(1), 0);
  Backoff refused = outage;
  refused.error = Refusal(Error("403"));
  EXPECT_FALSE(MayProbe(outage, kT0 + milliseconds(999)));
  EXPECT_TRUE(MayProbe(outage, kT0 + seconds(1)));
  EXPECT_FALSE(MayProbe(refused, kT0 + seconds(10)));
}

}  // namespace
}  // namespace brenvix::cache::internal
