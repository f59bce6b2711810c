// Retries of rate-limited answers, with a fake clock and fixed draws.
#include <gtest/gtest.h>

#include <atomic>
#include <ctime>
#include <mutex>
#include <thread>

#include "client/xrm/test_support.h"
#include "platform/core/testing/eventually.h"

namespace xrm {
namespace {

using namespace std::chrono_literals;
using testing::ClientFor;
using testing::FakeResponse;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::RecordedRequest;

// Captures the general log output for one test.
class LogCapture {
 public:
  // The callback holds `this`, so the capture has to stay at one address until the destructor
  // removes the callback.
  LogCapture() {
    SetLogOutput([this](std::string_view line) {
      // The lock is needed because a call under test logs from its own thread while the test may
      // be reading.
      std::lock_guard lock(mu_);
      lines_.emplace_back(line);
    });
  }
  // Detaches the callback before the mutex and the lines it uses are destroyed.
  ~LogCapture() { SetLogOutput(nullptr); }
  // Returns a copy made under the lock, so the caller can compare it while further lines arrive.
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// The client under test waits on clock_ and draws its random share from draw_, so each wait is
// exact and no real time has to pass. The calls run on a second thread while the test's thread
// moves the clock.
class RetryTest : public ::testing::Test {
 protected:
  // Runs the call on a thread; each time it waits, checks that the wait
  // is `waits[i]` and moves the clock past it.
  CallResult RunWithWaits(const std::shared_ptr<APIClient>& client,
                          const std::vector<brenvix::Duration>& waits) {
    // Written by the call's thread and read only after join(), so it needs no lock of its own.
    CallResult result;
    std::atomic<bool> done{false};
    // The call blocks while it waits on the fake clock, so it can't run on the thread that
    // advances that clock.
    std::thread call([&] {
      result = client->CallAPI(brenvix::Context::Background(),
                               CallParams{.path = "/x", .method = "GET"});
      done = true;
    });
    for (brenvix::Duration want : waits) {
      // Looking at `done` as well lets the loop stop when the call ends with fewer waits than
      // expected; the callers' request counts then show the difference.
      brenvix::Eventually([&] { return clock_.PendingTimers() != 0 || done; });
      if (done) break;
      // Stopping 1 ms short proves that the wait isn't shorter: for 100 ms the clock moves 99 ms,
      // the timer must still be pending, and the last millisecond releases it.
      clock_.Advance(want - 1ms);
      EXPECT_EQ(clock_.PendingTimers(), 1u) << "waited less than " << want.count() << "ns";
      clock_.Advance(1ms);
      waited_.push_back(want);
    }
    // `waits` has to list every wait the call makes. Nothing moves the clock after the loop, so
    // one more wait would block this join.
    call.join();
    return result;
  }

  // One 429 carrying `headers`, then 200: the call waits `want` once and
  // logs that wait as `logged` (not checked when empty).
  void ExpectOneRetry(const std::vector<std::pair<std::string, std::string>>& headers,
                      brenvix::Duration want, const std::string& logged) {
    std::atomic<int> n{0};
    FakeServer server([&](const RecordedRequest&) {
      // The increment comes first: request 1 sees 1 and gets the 429, request 2 sees 2 and gets
      // the 200.
      if (++n > 1) return JsonAnswer(200, "{}");
      FakeResponse r = JsonAnswer(429, "{}");
      for (const auto& h : headers) r.headers.push_back(h);
      return r;
    });
    auto client = ClientFor(server, Opts());
    // log_ keeps growing over all cases of a test, so only the increase by one line is checked.
    std::size_t logged_before = log_.Lines().size();
    CallResult r = RunWithWaits(client, {want});
    ASSERT_TRUE(r.ok()) << r.error->Message();
    // Two requests mean exactly one retry.
    EXPECT_EQ(server.RequestCount(), 2u);
    if (logged.empty()) return;
    ASSERT_EQ(log_.Lines().size(), logged_before + 1);
    EXPECT_EQ(log_.Lines().back(),
              "Request was rate limited, waiting " + logged + " to retry again\n");
  }

  std::vector<ConfigOption> Opts(std::vector<ConfigOption> more = {}) {
    // The random source calls draw_ anew for each draw, so a test can replace draw_ even after the
    // client is built.
    std::vector<ConfigOption> o = {WithNoAuthorization(), WithClock(&clock_),
                                   WithRandom([this](std::int64_t n) { return draw_(n); })};
    o.insert(o.end(), more.begin(), more.end());
    return o;
  }

  brenvix::FakeClock clock_{brenvix::TimePoint(std::chrono::seconds(1'800'000'000))};
  // With a draw of 0 each wait is the lowest of its range, unless a test sets its own draws.
  std::function<std::int64_t(std::int64_t)> draw_ = [](std::int64_t) { return 0; };
  std::vector<brenvix::Duration> waited_;
  LogCapture log_;
};

TEST_F(RetryTest, TwoRateLimitsThenSuccess) {
  std::atomic<int> n{0};
  FakeServer server([&](const RecordedRequest&) {
    return ++n <= 2 ? JsonAnswer(429, "{}") : JsonAnswer(200, R"({"ok":true})");
  });
  // Draws of 2250 and 0: waits of 7.25 s and 5 s without a retry header.
  std::vector<std::int64_t> draws = {2250, 0};
  // Steps through `draws`, which holds one entry for each expected retry; a third draw would read
  // past its end.
  std::size_t i = 0;
  draw_ = [&](std::int64_t max) {
    // Without a retry header the client asks for a draw with bound 5000 and adds it, in
    // milliseconds, to a base of 5 s: 5000 + 2250 gives 7250 ms.
    EXPECT_EQ(max, 5000);
    return draws[i++];
  };
  auto client = ClientFor(server, Opts());
  CallResult r = RunWithWaits(client, {7250ms, 5000ms});
  ASSERT_TRUE(r.ok()) << r.error->Message();
  EXPECT_EQ(r.response->status, 200);
  // The first request and two retries.
  EXPECT_EQ(server.RequestCount(), 3u);
  EXPECT_EQ(waited_.size(), 2u);
  EXPECT_EQ(log_.Lines(),
            (std::vector<std::string>{"Request was rate limited, waiting 7.25s to retry again\n",
                                      "Request was rate limited, waiting 5s to retry again\n"}));
}

TEST_F(RetryTest, RetryAtHeaderSetsTheWaitWithinBounds) {
  struct Case {
    std::int64_t retry_in_s;
    std::int64_t draw;
    brenvix::Duration want;
    std::string logged;
  };
  // The wait is the time up to the header's instant plus 100 ms plus the draw, held between 100 ms
  // and 30 s. So 10 s with a draw of 2899 gives 12.999 s, 60 s is cut to 30 s, and -10 s is raised
  // to 100 ms. The log shows the value before it is bounded, hence "1m0.1s" and "-9.9s".
  std::vector<Case> cases = {
      {10, 0, 10100ms, "10.1s"},
      {10, 2899, 12999ms, "12.999s"},
      {60, 0, 30s, "1m0.1s"},
      {-10, 0, 100ms, "-9.9s"},
  };
  // Each case adds one log line, so the clock starts 1000 s later each time, well past the at most
  // 30 s that the previous case advanced it.
  for (const Case& c : cases) {
    // On a whole second, as the header counts whole seconds.
    clock_.Set(
        brenvix::TimePoint(std::chrono::seconds(1'800'000'000 + 1000 * log_.Lines().size())));
    std::int64_t at =
        std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count() +
        c.retry_in_s;
    draw_ = [&](std::int64_t max) {
      // The bound is 2900 with this header and 5000 without it.
      EXPECT_EQ(max, 2900);
      return c.draw;
    };
    ExpectOneRetry({{"x-ratelimit-retry-at", std::to_string(at)}}, c.want, c.logged);
  }
  // A negative instant is long past: the shortest wait, not the longest.
  ExpectOneRetry({{"X-RateLimit-Retry-At", "-5"}}, 100ms, "");
}

// An HTTP date `offset` from `now`, in the IMF-fixdate form.
std::string HttpDate(brenvix::TimePoint now, std::chrono::seconds offset) {
  std::time_t t = static_cast<std::time_t>(
      std::chrono::duration_cast<std::chrono::seconds>((now + offset).time_since_epoch()).count());
  char text[64];
  std::tm tm{};
  // UTC is required, because the format below writes the literal "GMT".
  gmtime_r(&t, &tm);
  // The day and month names come from the C locale in force, and the header needs the English
  // ones.
  std::strftime(text, sizeof(text), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return text;
}

TEST_F(RetryTest, StandardRetryAfterSetsTheWaitWithinBounds) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;  // of the 429
    brenvix::Duration want;
    std::string logged;
  };
  const brenvix::TimePoint now(std::chrono::seconds(1'800'000'000));
  const std::int64_t now_s = 1'800'000'000;
  // With a draw of 0, a usable Retry-After is taken as it stands, without the 100 ms added for the
  // other header: "1" waits 1 s. The same bounds apply, and the log again shows the unbounded
  // value, though the huge count is logged as 24 h. Text that is neither a number nor a date falls
  // back to the 5 s base. When both headers are present, X-RateLimit-Retry-At decides.
  const std::vector<Case> cases = {
      {"seconds", {{"Retry-After", "1"}}, 1s, "1s"},
      {"seconds, with blanks", {{"retry-after", " 12 "}}, 12s, "12s"},
      {"seconds beyond the longest wait", {{"Retry-After", "120"}}, 30s, "2m0s"},
      {"a huge count", {{"Retry-After", "99999999999999999999999"}}, 30s, "24h0m0s"},
      {"a date", {{"Retry-After", HttpDate(now, 7s)}}, 7s, "7s"},
      {"a date past", {{"Retry-After", HttpDate(now, -7s)}}, 100ms, "-7s"},
      {"zero: the client's own short wait", {{"Retry-After", "0"}}, 100ms, "0s"},
      {"neither: as without the header", {{"Retry-After", "soon"}}, 5000ms, "5s"},
      {"the product's header first",
       {{"Retry-After", "1"}, {"X-RateLimit-Retry-At", std::to_string(now_s + 10)}},
       10100ms,
       "10.1s"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Back to the same instant for each case, since the dates and the retry instant in the table
    // were computed from it.
    clock_.Set(now);
    ExpectOneRetry(c.headers, c.want, c.logged);
  }
}

TEST_F(RetryTest, LimitsAndNonRetriedAnswers) {
  // Retry count 0: the 429 comes back at once, nothing logged.
  {
    // Each block has its own server, so its request count starts at zero.
    FakeServer server([](const RecordedRequest&) { return JsonAnswer(429, "{}"); });
    auto client = ClientFor(server, Opts({WithRateLimitMaxRetries(0)}));
    // An empty list means no wait is allowed: the helper only joins, and an unexpected wait would
    // block there.
    CallResult r = RunWithWaits(client, {});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "non-successful status code: 429");
    // When the retries are used up, the last response is still returned beside the error.
    EXPECT_EQ(r.response->status, 429);
    EXPECT_EQ(server.RequestCount(), 1u);
    EXPECT_TRUE(log_.Lines().empty());
  }
  // Longest wait 0: every wait is the shortest, 100 ms; four attempts.
  {
    FakeServer server([](const RecordedRequest&) { return JsonAnswer(429, "{}"); });
    auto client = ClientFor(server, Opts({WithRateLimitMaxBackOff(0)}));
    // The 5 s base is cut to the longest wait of 0 and then raised to 100 ms, so the lower bound
    // wins over the upper one. After the fourth 429 the call ends without another wait.
    CallResult r = RunWithWaits(client, {100ms, 100ms, 100ms});
    EXPECT_EQ(r.error->Message(), "non-successful status code: 429");
    EXPECT_EQ(server.RequestCount(), 4u);
  }
  // A negative retry count still sends the request once.
  {
    FakeServer server([](const RecordedRequest&) { return JsonAnswer(429, "{}"); });
    auto client = ClientFor(server, Opts({WithRateLimitMaxRetries(-2)}));
    // Same result as with a count of 0.
    CallResult r = RunWithWaits(client, {});
    EXPECT_EQ(r.error->Message(), "non-successful status code: 429");
    EXPECT_EQ(server.RequestCount(), 1u);
  }
  // An empty retry header counts as none: 5 s plus the draw.
  {
    std::atomic<int> n{0};
    FakeServer server([&](const RecordedRequest&) {
      if (++n > 1) return JsonAnswer(200, "{}");
      FakeResponse r = JsonAnswer(429, "{}");
      // The header is present with an empty value, which is a different case from leaving it out.
      r.headers.emplace_back("X-RateLimit-Retry-At", "");
      return r;
    });
    auto client = ClientFor(server, Opts());
    CallResult r = RunWithWaits(client, {5000ms});
    EXPECT_TRUE(r.ok());
    EXPECT_EQ(server.RequestCount(), 2u);
  }
  // 503 is never retried.
  {
    FakeServer server([](const RecordedRequest&) { return JsonAnswer(503, "{}"); });
    auto client = ClientFor(server, Opts());
    CallResult r = RunWithWaits(client, {});
    EXPECT_EQ(r.error->Message(), "non-successful status code: 503");
    EXPECT_EQ(server.RequestCount(), 1u);
  }
  // A retry header that is not a number ends the call after one attempt.
  {
    FakeServer server([](const RecordedRequest&) {
      FakeResponse r = JsonAnswer(429, "{}");
      r.headers.emplace_back("X-RateLimit-Retry-At", "soon");
      return r;
    });
    auto client = ClientFor(server, Opts());
    CallResult r = RunWithWaits(client, {});
    ASSERT_FALSE(r.ok());
    // No response is returned here, although the server did answer. An unreadable Retry-After, by
    // contrast, only falls back to the default wait.
    EXPECT_FALSE(r.response.has_value());
    EXPECT_EQ(
        r.error->Message(),
        "error executing the API request: X-RateLimit-Retry-At \"soon\" is not a decimal integer");
    EXPECT_EQ(server.RequestCount(), 1u);
  }
}

TEST_F(RetryTest, ConnectionFailureIsNotRetried) {
  std::string host;
  {
    // The server lives only in this block; once it is destroyed, its address is left without the
    // server that answered there.
    FakeServer gone([](const RecordedRequest&) { return FakeResponse{}; });
    host = gone.BaseUrl();
  }
  auto client =
      NewAPIClient({WithHost(host), WithTrustedDomainOverride("127.0.0.1"), WithNoAuthorization()},
                   testing::NoEnv);
  ASSERT_TRUE(client.has_value());
  CallResult r =
      (*client)->CallAPI(brenvix::Context::Background(), CallParams{.path = "/x", .method = "GET"});
  ASSERT_FALSE(r.ok());
  EXPECT_FALSE(r.response.has_value());
  // Only the start of the message is compared, as the rest depends on the address and on how the
  // connection failed.
  EXPECT_TRUE(r.error->Message().starts_with("error executing the API request: Get \""))
      << r.error->Message();
}

TEST_F(RetryTest, ContextEndingDuringTheWaitStopsTheCall) {
  FakeServer server([](const RecordedRequest&) { return JsonAnswer(429, "{}"); });
  auto client = ClientFor(server, Opts());
  brenvix::CancelFunc cancel;
  brenvix::Context ctx = brenvix::Context::Background().WithCancel(&cancel);
  CallResult r;
  std::thread call([&] { r = client->CallAPI(ctx, CallParams{.path = "/x", .method = "GET"}); });
  // Cancelling has to wait for the timer, or it could hit the request instead of the wait. EXPECT
  // is used because an ASSERT would leave the function with the thread still joinable, and
  // destroying it would end the program.
  EXPECT_TRUE(brenvix::Eventually([&] { return clock_.PendingTimers() != 0; }));
  // The clock is never advanced in this test, so the cancellation is what ends the wait.
  cancel();
  // The join must come before `r` is read, since the other thread writes it.
  call.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->Message(), "error executing the API request: context canceled");
  // No second request goes out after the cancellation.
  EXPECT_EQ(server.RequestCount(), 1u);
}

}  // namespace
}  // namespace xrm
