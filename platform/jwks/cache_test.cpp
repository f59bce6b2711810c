/*
 * Tests the key-set cache against an HTTP server in the same process, so that real fetches run on
 * the cache's own worker threads. Two kinds of time are in play: refreshes fall due by a fake
 * clock that moves only when a test advances it, while waits and fetch limits run in wall time. A
 * typical test sets an answer, registers its URL, waits until the next fetch is planned, advances
 * the clock and then polls for the effect. Advancing before the plan exists would shift the due
 * time and leave the test waiting for a fetch that does not come. The workers hand errors and
 * trace lines to sinks that store them in the fixture under a mutex, and the tests read copies.
 */
#include "platform/jwks/cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/blocking.h"
#include "platform/core/testing/eventually.h"
#include "platform/httpclient/testing/fake_server.h"
#include "platform/jose/jws.h"
#include "platform/jose/testing/unreadable_keys.h"
#include "platform/testing/thread_exit_mark.h"

namespace brenvix::jwks {
namespace {

using namespace std::chrono_literals;
using httpclient::testing::FakeResponse;
using httpclient::testing::FakeServer;
using httpclient::testing::RecordedRequest;

// A public key set of one fresh Ed25519 key with this kid.
std::string KeySetJson(const std::string& kid) {
  auto key = jose::GenerateEd25519();
  EXPECT_TRUE(key.has_value());
  auto json = jose::JwkSet({key->WithKeyId(kid).PublicKey()}).PublicJson();
  EXPECT_TRUE(json.has_value());
  return *json;
}

std::string KidOf(const std::shared_ptr<const jose::JwkSet>& set) {
  return set && set->size() == 1 ? set->Keys()[0].KeyId() : std::string("<none>");
}

using brenvix::Eventually;

// A key-set server whose answers are set per path.
class KeySetServer {
 public:
  KeySetServer()
      : server_([this](const RecordedRequest& r) {
          // The lock is needed because requests arrive on the server's side while the test thread
          // changes answers and reads counts. A request is counted before its answer is looked up,
          // so paths that answer 404 or answer late are counted too.
          std::lock_guard lock(mu_);
          ++hits_[r.Path()];
          auto it = answers_.find(r.Path());
          return it == answers_.end() ? FakeResponse::Json(404, "{}") : it->second;
        }) {}

  // Replaces the answer for requests that arrive from now on; the hit count of the path goes on,
  // so tests can compare it across answers.
  void Set(const std::string& path, FakeResponse answer) {
    std::lock_guard lock(mu_);
    answers_[path] = std::move(answer);
  }
  // Each call generates a new key, so two calls with the same kid publish different keys under one
  // name.
  void SetKeys(const std::string& path, const std::string& kid,
               std::vector<std::pair<std::string, std::string>> headers = {}) {
    FakeResponse r = FakeResponse::Json(200, KeySetJson(kid));
    for (auto& h : headers) r.headers.push_back(std::move(h));
    Set(path, std::move(r));
  }
  int Hits(const std::string& path) const {
    std::lock_guard lock(mu_);
    // Looks up without inserting, as the method is const; a path nobody has requested counts as 0.
    auto it = hits_.find(path);
    return it == hits_.end() ? 0 : it->second;
  }
  std::string Url(const std::string& path) const { return server_.BaseUrl() + path; }

 private:
  mutable std::mutex mu_;
  std::map<std::string, FakeResponse> answers_;
  std::map<std::string, int> hits_;
  // Declared last, so it is built after the mutex and maps its handler uses and destroyed before
  // them.
  FakeServer server_;
};

// The sinks capture the fixture, so a cache must end before it. Each test keeps its cache in a
// local variable, and the cache's destructor waits for the workers, so no sink call can reach a
// destroyed member.
class JwksCacheTest : public testing::Test {
 protected:
  // The fixture's clock and error sink replace whatever the caller set in the options; a trace
  // sink of the caller's is kept, and Traces() then stays empty. All other options pass through
  // unchanged.
  std::shared_ptr<Cache> NewCache(CacheOptions options = {}) {
    options.clock = &clock_;
    options.error_sink = [this](const Context&, const Error& e) {
      // The sink is called from worker threads, with two workers possibly at the same moment,
      // while the test thread reads the list.
      std::lock_guard lock(mu_);
      errors_.push_back(e.Message());
    };
    if (!options.trace_sink) {
      options.trace_sink = [this](const Context&, std::string_view text) {
        std::lock_guard lock(mu_);
        traces_.emplace_back(text);
      };
    }
    auto cache = Cache::New(Context::Background(), nullptr, std::move(options));
    EXPECT_TRUE(cache.has_value());
    return *cache;
  }
  // Returns a copy made under the lock, so a test can index into it while workers go on appending.
  std::vector<std::string> Errors() const {
    std::lock_guard lock(mu_);
    return errors_;
  }
  std::vector<std::string> Traces() const {
    std::lock_guard lock(mu_);
    return traces_;
  }
  std::vector<std::string> TracesStartingWith(std::string_view prefix) const {
    std::vector<std::string> out;
    // Works on the snapshot from Traces() and takes no lock of its own: mu_ is not recursive, so
    // holding it here would deadlock inside Traces().
    for (auto& t : Traces()) {
      if (t.starts_with(prefix)) out.push_back(t);
    }
    return out;
  }
  // The time of `url`'s next fetch once it is planned. A fetch plans it
  // after it has published the set, which may end a registration's wait
  // first.
  std::optional<TimePoint> PlannedFetch(const Cache& cache, const std::string& url) {
    std::optional<TimePoint> next;
    // If no fetch is ever planned the polling gives up and nullopt is returned, which fails the
    // caller's comparison with a time. The URL must be registered, as value() is taken from the
    // lookup.
    Eventually([&] {
      next = cache.NextFetch(url).value();
      return next.has_value();
    });
    return next;
  }
  // A context that ends after `d` of wall time.
  Context WallTimeout(Duration d) { return Context::Background().WithTimeout(d, &cancel_); }

  // Waits until the single fetch worker has dealt with everything queued so
  // far: a probe URL registered now is fetched after it.
  void Drain(Cache& cache) {
    // The counter gives every probe a path of its own, so it needs a fetch that cannot be confused
    // with an earlier one. This works only for a cache with one worker: a second worker could
    // finish the probe while the first is still busy with older work.
    const std::string probe = "/probe" + std::to_string(++probes_);
    server_.SetKeys(probe, "p");
    ASSERT_TRUE(cache.Register(WallTimeout(10s), server_.Url(probe), {.wait_ready = true}));
    // Takes the probe out again, so later clock moves do not refresh it and add fetches to the
    // test.
    ASSERT_TRUE(cache.Unregister(Context::Background(), server_.Url(probe)));
  }

  KeySetServer server_;
  FakeClock clock_;
  CancelFunc cancel_;
  int probes_ = 0;
  mutable std::mutex mu_;
  std::vector<std::string> errors_;
  std::vector<std::string> traces_;
};

TEST_F(JwksCacheTest, RegisterWaitsForTheFirstFetch) {
  server_.SetKeys("/keys", "k1");
  auto cache = NewCache();
  const std::string url = server_.Url("/keys");
  auto before = cache->GetCachedSet(url);
  EXPECT_TRUE(!before && before.error().Is(ErrNotRegistered()));

  ASSERT_TRUE(cache->Register(WallTimeout(5s), url, {.wait_ready = true}));
  auto set = cache->GetCachedSet(url);
  ASSERT_TRUE(set);
  EXPECT_EQ(set->Url(), url);
  EXPECT_EQ(KidOf(set->Current()), "k1");
  EXPECT_TRUE(set->Registered());
  EXPECT_EQ(server_.Hits("/keys"), 1);
  // No caching headers: the next fetch is one minimum interval (the default) away.
  EXPECT_EQ(PlannedFetch(*cache, url), clock_.Now() + kDefaultMinInterval);

  auto again = cache->Register(Context::Background(), url, {});
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().Is(ErrAlreadyRegistered()));
  // The context has no deadline, so this returns only because the set is already there. The
  // unchanged hit count below shows that neither this call nor the refused registration caused a
  // fetch.
  EXPECT_TRUE(cache->Ready(Context::Background(), url));
  EXPECT_EQ(server_.Hits("/keys"), 1);
}

TEST_F(JwksCacheTest, RefreshTimesFollowTheHeadersClamped) {
  // With bounds of 5 and 15 minutes, max-age=60 is 1 minute and is raised to 5, max-age=3600 is 60
  // minutes and is cut to 15, and max-age=420 is 7 minutes and stays. The Expires time lies
  // 22:23:20 - 22:13:20 = 10 minutes ahead, also inside the bounds. Without headers the minimum
  // applies.
  struct Case {
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;
    Duration want;
  };
  // The clock stands at 2023-11-14 22:13:20 UTC.
  const std::vector<Case> cases = {
      {"/short", {{"Cache-Control", "max-age=60"}}, 5min},
      {"/long", {{"Cache-Control", "public, max-age=3600"}}, 15min},
      {"/inside", {{"Cache-Control", "max-age=420"}}, 7min},
      {"/expires", {{"Expires", "Tue, 14 Nov 2023 22:23:20 GMT"}}, 10min},
      {"/none", {}, 5min},
  };
  auto cache = NewCache({.workers = 2});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    server_.SetKeys(c.path, "k", c.headers);
    const std::string url = server_.Url(c.path);
    ASSERT_TRUE(cache->Register(WallTimeout(5s), url,
                                {.min_interval = 5min, .max_interval = 15min, .wait_ready = true}));
    // The clock does not move in this loop, so all five due times count from the same moment,
    // which the grouping by due time below relies on.
    EXPECT_EQ(PlannedFetch(*cache, url), clock_.Now() + c.want);
  }
  // Each URL is fetched again exactly when due, not a second earlier.
  std::map<Duration, std::vector<std::string>> by_due;
  // The map sorts the groups by due time, 5, 7, 10 and 15 minutes, so the clock only has to move
  // forward.
  for (const auto& c : cases) by_due[c.want].push_back(c.path);
  Duration passed{0};
  for (const auto& [due, paths] : by_due) {
    // Stops one second short of the group's due time. For the 7-minute group 5 minutes have
    // passed, so the clock moves 7m - 5m - 1s = 1m59s here and the last second below. Paths of
    // earlier groups may be fetched again meanwhile, but their counts are no longer checked.
    clock_.Advance(due - passed - 1s);
    for (const auto& p : paths) {
      // A planned time means that no fetch is queued or running, so the count of 1 is final and
      // not just read too early.
      EXPECT_TRUE(cache->NextFetch(server_.Url(p)).value().has_value()) << p;
      EXPECT_EQ(server_.Hits(p), 1) << p;
    }
    clock_.Advance(1s);
    passed = due;
    // The clock only makes the fetch due; a worker runs it on its own thread, so the second hit
    // has to be polled for.
    for (const auto& p : paths) EXPECT_TRUE(Eventually([&] { return server_.Hits(p) == 2; })) << p;
  }
}

TEST_F(JwksCacheTest, RefreshReplacesTheSetAndFailuresKeepTheLastGoodOne) {
  server_.SetKeys("/keys", "old");
  auto cache = NewCache();
  const std::string url = server_.Url("/keys");
  // The clock moves on only once the next fetch is planned: a fetch that
  // read the clock after the move would plan beyond it.
  auto next_fetch_in_a_minute = [&] {
    // Asks for the exact time, not just for any plan. A plan left from before an advance of one
    // minute equals the clock's present time, not one minute beyond it, so it cannot be taken for
    // the new one.
    return Eventually([&] {
      auto next = cache->NextFetch(url).value();
      return next.has_value() && *next == clock_.Now() + 1min;
    });
  };
  ASSERT_TRUE(cache->Register(WallTimeout(5s), url, {.min_interval = 1min, .wait_ready = true}));
  // One handle is taken before the refresh and used to the end, which shows that a handle follows
  // later fetches without being looked up again.
  auto set = cache->GetCachedSet(url).value();
  ASSERT_TRUE(next_fetch_in_a_minute());

  server_.SetKeys("/keys", "new");
  clock_.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return KidOf(set.Current()) == "new"; }));
  ASSERT_TRUE(next_fetch_in_a_minute());

  const std::vector<std::pair<FakeResponse, std::string>> failures = {
      {FakeResponse::Json(500, "{}"), "unexpected status 500"},
      {FakeResponse::Json(200, "{\"keys\": 5}"), "failed to parse key set"},
      {FakeResponse::Json(200, "not json"), "failed to parse key set"},
      {FakeResponse{.drop = true}, "failed to fetch key set"},
  };
  for (std::size_t i = 0; i < failures.size(); ++i) {
    SCOPED_TRACE(failures[i].second);
    server_.Set("/keys", failures[i].first);
    clock_.Advance(1min);
    // Each failing answer must give exactly one error: after the pass with i = 2 the list holds 3.
    // The exact count also ensures that Errors()[i] belongs to this answer.
    ASSERT_TRUE(Eventually([&] { return Errors().size() == i + 1; }));
    EXPECT_NE(Errors()[i].find(failures[i].second), std::string::npos) << Errors()[i];
    EXPECT_NE(Errors()[i].find(url), std::string::npos) << Errors()[i];
    // Checked after every kind of failure, so none of them may clear or replace the set that the
    // successful refresh brought.
    EXPECT_EQ(KidOf(set.Current()), "new");
    // A failed fetch is retried after the minimum interval.
    ASSERT_TRUE(next_fetch_in_a_minute());
  }
}

// A set the cache's check refuses is a failed fetch: a URL not yet fetched
// stays not ready, a set in use stays, and the next set that passes
// replaces it.
TEST_F(JwksCacheTest, ASetTheCheckRefusesFailsLikeAFailedFetch) {
  auto cache =
      NewCache({.accept = [](const jose::JwkSet& set) { return jose::CanVerifySomeToken(set); }});
  auto enc = jose::GenerateEd25519()->WithKeyId("enc").WithUse("enc").PublicKey();
  // All three answers parse as key sets, so it is the check that refuses them: the error asserted
  // below says "failed to use", not "failed to parse". They are a symmetric key, a key marked for
  // encryption and a set without keys.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"oct", R"({"keys":[{"kty":"oct","kid":"h","k":"c2VjcmV0LXNlY3JldC1zZWNyZXQ"}]})"},
      {"enc", jose::JwkSet({enc}).PublicJson().value()},
      {"empty", R"({"keys":[]})"},
  };
  const std::string url = server_.Url("/keys");
  server_.Set("/keys", FakeResponse::Json(200, refused[0].second));
  // Registered without waiting: the first answer is refused, so a wait under this context without
  // a deadline would not return.
  ASSERT_TRUE(cache->Register(Context::Background(), url, {.min_interval = 1min}));
  auto set = cache->GetCachedSet(url).value();
  ASSERT_TRUE(Eventually([&] { return Errors().size() == 1; }));
  // With no earlier good set to fall back on, the refused one must not become visible to readers,
  // not even briefly marked as fetched in the trace.
  EXPECT_EQ(set.Current(), nullptr);
  EXPECT_TRUE(TracesStartingWith("jwks: fetched").empty());

  server_.SetKeys("/keys", "good");
  clock_.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return KidOf(set.Current()) == "good"; }));
  for (std::size_t i = 0; i < refused.size(); ++i) {
    SCOPED_TRACE(refused[i].first);
    server_.Set("/keys", FakeResponse::Json(200, refused[i].second));
    // The refresh must be planned before the clock moves, or it would be planned from the later
    // time and not fall due.
    ASSERT_TRUE(Eventually([&] { return cache->NextFetch(url).value().has_value(); }));
    clock_.Advance(1min);
    // The refusal before the good set already left one error, so pass i ends with i + 2: 2 after
    // the first and 4 after the third.
    ASSERT_TRUE(Eventually([&] { return Errors().size() == i + 2; }));
    EXPECT_TRUE(Errors().back().starts_with("failed to use key set from " + url +
                                            ": no key of the set can verify a token"))
        << Errors().back();
    EXPECT_EQ(KidOf(set.Current()), "good");
  }
}

TEST_F(JwksCacheTest, WaitEndsWithTheContextAndTheUrlStaysRegistered) {
  auto cache = NewCache();
  const std::string url = server_.Url("/missing");  // answers 404
  // A failed fetch does not end the wait. The retry is due after 15 minutes of the fake clock,
  // which stands still here, so only the 200 ms deadline can end it.
  auto reg = cache->Register(WallTimeout(200ms), url, {.wait_ready = true});
  ASSERT_FALSE(reg);
  EXPECT_TRUE(reg.error().Is(ErrContextDeadlineExceeded()));
  EXPECT_TRUE(cache->IsRegistered(url));
  // Reported by the worker, which may come after the wait gave up.
  EXPECT_TRUE(Eventually([&] { return Errors().size() == 1; }));

  // A waiter is released by the unregistration, and fetches stop.
  auto waiter = std::async(std::launch::async, [&] { return cache->Ready(WallTimeout(5s), url); });
  // The waiter's thread may reach Ready before or after this call; the test expects
  // ErrNotRegistered in either order.
  ASSERT_TRUE(cache->Unregister(Context::Background(), url));
  auto waited = waiter.get();
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().Is(ErrNotRegistered()));
  EXPECT_FALSE(cache->IsRegistered(url));
  // The retry planned after the 404 must be cancelled, not just ignored when it fires. This is
  // checked before Drain, whose probe can plan a timer of its own.
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(24h);
  // A fetch wrongly queued by the clock move would be served before the probe. Once Drain returns,
  // the count of 1 therefore means that no fetch came, not that none has come yet.
  Drain(*cache);
  EXPECT_EQ(server_.Hits("/missing"), 1);
  EXPECT_TRUE(cache->Unregister(Context::Background(), url).error().Is(ErrNotRegistered()));
}

// Where waiting is not allowed every wait for a set fails at once, also for
// a set that is there; a registration that would wait registers nothing.
TEST_F(JwksCacheTest, NoBlockingScopeRefusesEveryWait) {
  server_.SetKeys("/keys", "k1");
  auto cache = NewCache();
  const std::string url = server_.Url("/keys");
  // Done before the scope below opens, since inside it this waiting registration would be refused
  // as well.
  ASSERT_TRUE(cache->Register(WallTimeout(5s), url, {.wait_ready = true}));
  auto set = cache->GetCachedSet(url);
  ASSERT_TRUE(set);
  // Gives the second URL a good answer, so its registration can fail only because of the scope.
  server_.SetKeys("/other", "k2");
  // Declared after the cache and so ended before it: the cache's destructor, which waits for the
  // workers, runs outside the scope.
  NoBlockingScope scope;
  auto waited = set->Wait(Context::Background());
  EXPECT_TRUE(!waited && IsWouldBlock(waited.error()));
  auto ready = cache->Ready(Context::Background(), url);
  EXPECT_TRUE(!ready && IsWouldBlock(ready.error()));
  auto other = cache->Register(Context::Background(), server_.Url("/other"), {.wait_ready = true});
  EXPECT_TRUE(!other && IsWouldBlock(other.error()));
  EXPECT_FALSE(cache->IsRegistered(server_.Url("/other")));
  EXPECT_EQ(KidOf(set->Current()), "k1");  // reading the set never waits
}

// A key set is kilobytes: an answer beyond 1 MiB is refused however it is
// framed and whatever client fetches it, and the last good set stays.
TEST_F(JwksCacheTest, AnswersBeyondOneMebibyteAreRefused) {
  auto padded = [](std::size_t size) {
    std::string body = KeySetJson("big");
    // The size must be at least the length of the JSON; a smaller one would cut the text instead
    // of padding it.
    body.resize(size, ' ');  // white space after the JSON keeps it valid
    return body;
  };
  httpclient::ClientOptions generous;
  // A limit of 64 MiB, far above the answers used here, so a refusal with this client must come
  // from the cache's own limit.
  generous.max_body_bytes = std::size_t{64} << 20;
  auto own_client = httpclient::Client::New(generous).value();
  // The limit is inclusive: 1048576 bytes pass and 1048577 fail. The 8 MiB answer without a length
  // header shows that the bytes read are limited, not just the announced length.
  struct Case {
    std::string name;
    FakeResponse answer;
    std::shared_ptr<const httpclient::Client> client;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"exactly 1 MiB", FakeResponse::Json(200, padded(kMaxBodyBytes)), nullptr, true},
      {"one byte more", FakeResponse::Json(200, padded(kMaxBodyBytes + 1)), nullptr, false},
      {"unframed", FakeResponse{.status = 200, .body = padded(8u << 20), .no_content_length = true},
       nullptr, false},
      {"caller's client", FakeResponse::Json(200, padded(kMaxBodyBytes + 1)), own_client, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cache = NewCache();
    // The address difference is the case's index, giving "/0" to "/3". It needs `c` to be a
    // reference into `cases`; with a copy the subtraction would be meaningless.
    const std::string path = "/" + std::to_string(&c - cases.data());
    // A small set is fetched first, so a refused answer has a last good set to leave in place.
    server_.SetKeys(path, "small");
    const std::string url = server_.Url(path);
    ASSERT_TRUE(cache->Register(WallTimeout(10s), url,
                                {.min_interval = 1min, .client = c.client, .wait_ready = true}));
    auto set = cache->GetCachedSet(url).value();
    // The cases share the fixture's error list, so each one counts from where the earlier ones
    // left it.
    const std::size_t errors_before = Errors().size();
    server_.Set(path, c.answer);
    ASSERT_TRUE(PlannedFetch(*cache, url));
    clock_.Advance(1min);
    // The due refresh is queued ahead of the probe and the cache has one worker, so the refresh is
    // finished when this returns and the checks below need no polling.
    Drain(*cache);
    if (c.accepted) {
      EXPECT_EQ(KidOf(set.Current()), "big");
      EXPECT_EQ(Errors().size(), errors_before);
    } else {
      EXPECT_EQ(KidOf(set.Current()), "small");
      ASSERT_EQ(Errors().size(), errors_before + 1);
      EXPECT_NE(Errors().back().find("response body too large"), std::string::npos)
          << Errors().back();
    }
  }
}

// Intervals below a second, configured or sent by the server, would fetch
// in a busy loop.
TEST_F(JwksCacheTest, FetchesAreAtLeastASecondApart) {
  server_.SetKeys("/keys", "k", {{"Cache-Control", "max-age=0"}});
  auto cache = NewCache();
  const std::string url = server_.Url("/keys");
  // Both bounds have to be raised to one second: a maximum left at 1ns would pull the interval
  // below the floor again. The header's 0 seconds is then raised to the same value.
  ASSERT_TRUE(cache->Register(WallTimeout(10s), url,
                              {.min_interval = 1ns, .max_interval = 1ns, .wait_ready = true}));
  EXPECT_EQ(PlannedFetch(*cache, url), clock_.Now() + kMinFetchInterval);
}

TEST_F(JwksCacheTest, UnregisteredSetStopsRefreshingButKeepsItsKeys) {
  server_.SetKeys("/keys", "k1");
  auto cache = NewCache();
  const std::string url = server_.Url("/keys");
  ASSERT_TRUE(cache->Register(WallTimeout(5s), url, {.wait_ready = true}));
  auto set = cache->GetCachedSet(url).value();
  ASSERT_TRUE(PlannedFetch(*cache, url));  // the refresh the unregistration stops
  ASSERT_TRUE(cache->Unregister(Context::Background(), url));
  EXPECT_FALSE(set.Registered());
  EXPECT_EQ(KidOf(set.Current()), "k1");
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  // Far more than the default interval of 15 minutes, so a refresh that survived the
  // unregistration would fall due.
  clock_.Advance(24h);
  Drain(*cache);
  EXPECT_EQ(server_.Hits("/keys"), 1);

  // Registering again starts afresh with a new fetch.
  ASSERT_TRUE(cache->Register(WallTimeout(5s), url, {.wait_ready = true}));
  // The new registration must not take over the old set: the wait would then end at once and the
  // count would stay at 1.
  EXPECT_EQ(server_.Hits("/keys"), 2);
}

TEST_F(JwksCacheTest, AServerThatNeverAnswersDoesNotHoldTheWorker) {
  // The delay is longer than both the 300 ms fetch limit and the 5 s wait below, so the second URL
  // can be served in time only if the fetch is cut off.
  server_.Set("/hang", FakeResponse{.status = 200, .body = "{}", .delay = 20000ms});
  server_.SetKeys("/keys", "k1");
  auto cache = NewCache({.workers = 1, .fetch_timeout = 300ms});
  ASSERT_TRUE(cache->Register(Context::Background(), server_.Url("/hang"), {}));
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/hang") == 1; }));
  // The only worker is busy with /hang until its fetch times out.
  ASSERT_TRUE(cache->Register(WallTimeout(5s), server_.Url("/keys"), {.wait_ready = true}));
  // Needs no polling: the one worker reports the timed-out fetch before it takes up /keys, whose
  // success ended the wait above. One error also means that /keys itself did not fail.
  ASSERT_EQ(Errors().size(), 1u);
  EXPECT_NE(Errors()[0].find(server_.Url("/hang")), std::string::npos) << Errors()[0];
}

// The answer never comes while the test runs: only cutting the fetch off
// lets the workers end within the shutdown's limit.
TEST_F(JwksCacheTest, ShutdownCutsOffAHangingFetchWithinItsLimit) {
  server_.Set("/hang", FakeResponse{.status = 200, .body = "{}", .delay = 1h});
  auto cache = NewCache({.workers = 2});
  const std::string url = server_.Url("/hang");
  ASSERT_TRUE(cache->Register(Context::Background(), url, {}));
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/hang") == 1; }));
  auto set = cache->GetCachedSet(url).value();
  // Waits without a deadline, so only the shutdown can release it.
  auto waiter = std::async(std::launch::async, [&] { return set.Wait(Context::Background()); });

  EXPECT_TRUE(cache->Shutdown(WallTimeout(10s)));
  EXPECT_FALSE(waiter.get().has_value());
  EXPECT_FALSE(set.Registered());
  EXPECT_TRUE(Errors().empty());  // a fetch cut off by the shutdown is no failure
  EXPECT_TRUE(cache->Register(Context::Background(), url, {}).error().Is(ErrClosed()));
  // Shutting down again succeeds, unlike the other operations, which fail with ErrClosed by then.
  EXPECT_TRUE(cache->Shutdown(Context::Background()));
}

using testsupport::ThreadExitMark;

TEST_F(JwksCacheTest, WorkersLeftByATimedOutShutdownAreJoinedByTheDestructor) {
  server_.Set("/hang", FakeResponse{.status = 200, .body = "{}", .delay = 20000ms});
  // Declared before the cache, so it still exists whenever the worker's thread ends.
  std::atomic<bool> exited{false};
  auto cache = NewCache({.workers = 1, .trace_sink = [&](const Context&, std::string_view text) {
                           // Must come before the thread_local below, which is created on the
                           // first thread to pass it: a trace line sent from the test's own thread
                           // would otherwise put a mark there too.
                           if (!text.starts_with("jwks: fetching")) return;  // worker only
                           // A thread_local object is destroyed when its thread ends, so the flag
                           // reports the end of the thread itself and not just of its last fetch.
                           thread_local ThreadExitMark mark;
                           mark.exited = &exited;
                         }});
  ASSERT_TRUE(cache->Register(Context::Background(), server_.Url("/hang"), {}));
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/hang") == 1; }));
  CancelFunc cancel;
  Context ended = Context::Background().WithCancel(&cancel);
  // Cancelled before the call, so the shutdown has no time to wait for the worker.
  cancel();
  (void)cache->Shutdown(ended);  // gives up at once, the worker may still run
  // Drops the only owner, so the destructor runs here. The flag is read right after it without
  // polling, so the destructor itself has to wait for the thread.
  cache.reset();
  EXPECT_TRUE(exited.load()) << "the worker's thread has exited";
}

TEST_F(JwksCacheTest, TheCreationContextEndingStopsTheCache) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  // Built directly because NewCache passes a context that never ends, and this test has to end it.
  // Without an error sink, failures are dropped.
  auto cache = Cache::New(ctx, nullptr, {.clock = &clock_}).value();
  server_.SetKeys("/keys", "k1");
  ASSERT_TRUE(cache->Register(WallTimeout(5s), server_.Url("/keys"), {.wait_ready = true}));
  cancel();
  // Checked at once after the cancel, without polling: callers must see the cache as stopped even
  // if its workers are still winding down.
  EXPECT_FALSE(cache->IsRegistered(server_.Url("/keys")));
  EXPECT_TRUE(
      cache->Register(Context::Background(), server_.Url("/keys"), {}).error().Is(ErrClosed()));
}

TEST_F(JwksCacheTest, RefusesUrlsThatAreNotHttp) {
  auto cache = NewCache();
  for (const char* url : {"", "file:///etc/passwd", "not a url", "ftp://example.com/keys"}) {
    EXPECT_FALSE(cache->Register(Context::Background(), url, {})) << url;
    // A refused URL must leave no entry behind, and asking about it gives false rather than an
    // error.
    EXPECT_FALSE(cache->IsRegistered(url)) << url;
  }
}

// Providers publish keys of types and curves this library does not read
// beside their signing keys: those are left out, named once per fetch, and
// the others verify.
TEST_F(JwksCacheTest, KeysThatCannotBeReadAreLeftOutOfTheSet) {
  const std::string mixed = jose::testing::WithUnreadableKeys(KeySetJson("good"));
  server_.Set("/keys", FakeResponse::Json(200, mixed));
  auto cache = NewCache();
  const std::string url = server_.Url("/keys");
  ASSERT_TRUE(cache->Register(WallTimeout(5s), url, {.min_interval = 1min, .wait_ready = true}));
  auto set = cache->GetCachedSet(url).value();
  // KidOf asks for a set of exactly one key, so this also shows that the six unreadable keys are
  // not in it.
  EXPECT_EQ(KidOf(set.Current()), "good");
  EXPECT_TRUE(Errors().empty());
  const std::string prefix = "jwks: " + url + ": left out 6 key(s) that cannot be read: ";
  // Polled because the wait for readiness may end before the worker has sent this line.
  ASSERT_TRUE(Eventually([&] { return TracesStartingWith(prefix).size() == 1; }));
  auto named = TracesStartingWith(prefix);
  // The number is the key's position in the answer, not among the keys left out, so that it can be
  // found in the published set.
  EXPECT_NE(named[0].find(R"(key 0 (kid "x25519-enc"): jwk: unsupported curve "X25519")"),
            std::string::npos)
      << named[0];
  EXPECT_NE(named[0].find(R"(key 2 (kid "ml-dsa-44"): jwk: unsupported key type "AKP")"),
            std::string::npos)
      << named[0];
  EXPECT_NE(named[0].find(R"(kid "secp256k1-sig")"), std::string::npos) << named[0];
  // Once per fetch: the next fetch names them again.
  clock_.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return TracesStartingWith(prefix).size() == 2; }));
  EXPECT_EQ(KidOf(set.Current()), "good");
}

TEST_F(JwksCacheTest, ASetThatGainsAnUnreadableKeyKeepsItsOtherKeys) {
  server_.SetKeys("/keys", "old");
  auto cache = NewCache();
  const std::string url = server_.Url("/keys");
  ASSERT_TRUE(cache->Register(WallTimeout(5s), url, {.min_interval = 1min, .wait_ready = true}));
  auto set = cache->GetCachedSet(url).value();
  ASSERT_TRUE(Eventually([&] { return cache->NextFetch(url).value().has_value(); }));

  // The provider rotates to a new signing key and publishes an ML-DSA key.
  server_.Set("/keys",
              FakeResponse::Json(200, jose::testing::WithUnreadableKeys(KeySetJson("new"))));
  clock_.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return KidOf(set.Current()) == "new"; }));
  // Leaving out a key is not a failure: it goes to the trace, and the error list stays empty for
  // the whole refresh.
  EXPECT_TRUE(Errors().empty());
  ASSERT_TRUE(Eventually([&] { return cache->NextFetch(url).value().has_value(); }));

  // Only unreadable keys: refused as a set that cannot be read, and the
  // last good set stays.
  server_.Set("/keys", FakeResponse::Json(200, jose::testing::UnreadableKeysJson()));
  clock_.Advance(1min);
  ASSERT_TRUE(Eventually([&] { return Errors().size() == 1; }));
  // With no readable key left the whole fetch counts as failed, and the error goes on to name the
  // keys, beginning with the first, so the cause can be seen without the trace.
  EXPECT_NE(Errors()[0].find("failed to parse key set from " + url +
                             ": no key of the set can be read: key 0 of the set"),
            std::string::npos)
      << Errors()[0];
  EXPECT_EQ(KidOf(set.Current()), "new");
}

TEST_F(JwksCacheTest, AUrlWithAPasswordIsFetchedWithItAndShownWithout) {
  // A plain FakeServer is used here because the test inspects the headers of the recorded
  // requests, which KeySetServer does not hand out.
  FakeServer server([&](const RecordedRequest& r) {
    if (r.Path() == "/keys") return FakeResponse::Json(200, KeySetJson("k1"));
    return FakeResponse::Json(404, "{}");
  });
  // Cuts off the scheme so that the user name and password can be put between it and the host.
  const std::string host = server.BaseUrl().substr(std::string("http://").size());
  const std::string url = "http://alice:s3cr3t@" + host + "/keys";
  const std::string missing = "http://alice:s3cr3t@" + host + "/missing";
  auto cache = NewCache({.workers = 2});
  ASSERT_TRUE(cache->Register(WallTimeout(5s), url, {.wait_ready = true}));
  ASSERT_FALSE(server.Requests().empty());
  EXPECT_EQ(server.Requests()[0].Header("Authorization"),
            "Basic YWxpY2U6czNjcjN0");  // alice:s3cr3t
  EXPECT_EQ(KidOf(cache->GetCachedSet(url).value().Current()), "k1");
  EXPECT_FALSE(cache->Register(WallTimeout(200ms), missing, {.wait_ready = true}));
  // The failed fetch is reported by the worker, maybe after the wait gave up.
  ASSERT_TRUE(Eventually([&] { return !Errors().empty(); }));

  // Collects text from every route by which a URL can come out: the error sink, the trace, and the
  // errors returned for a duplicate, an unknown URL, a refused scheme and a second unregistration.
  std::vector<std::string> texts = Errors();
  for (auto& t : Traces()) texts.push_back(t);
  texts.push_back(cache->Register(Context::Background(), url, {}).error().Message());
  texts.push_back(cache->GetCachedSet("http://alice:s3cr3t@" + host + "/other").error().Message());
  texts.push_back(
      cache->Register(Context::Background(), "ftp://alice:s3cr3t@" + host, {}).error().Message());
  ASSERT_TRUE(cache->Unregister(Context::Background(), url));
  texts.push_back(cache->Unregister(Context::Background(), url).error().Message());
  // Reads the trace again to include lines written since the first reading; those seen twice do no
  // harm.
  for (auto& t : Traces()) texts.push_back(t);
  // Guards against an empty success: texts that named no URL at all would pass the two checks for
  // the password and user name, so one text must show the masked form.
  bool shown = false;
  for (const std::string& t : texts) {
    EXPECT_EQ(t.find("s3cr3t"), std::string::npos) << t;
    EXPECT_EQ(t.find("alice"), std::string::npos) << t;
    shown = shown || t.find("http://xxxxx@" + host + "/keys") != std::string::npos;
  }
  EXPECT_TRUE(shown);
  ASSERT_FALSE(Errors().empty());
  EXPECT_NE(Errors()[0].find("failed to fetch key set from http://xxxxx@" + host + "/missing"),
            std::string::npos)
      << Errors()[0];
}

}  // namespace
}  // namespace brenvix::jwks
