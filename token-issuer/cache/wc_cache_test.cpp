#include "token-issuer/cache/wc_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "platform/core/testing/eventually.h"
#include "token-issuer/cache/api_key_hash_cache.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::cache {
namespace {

namespace errors = tokenissuer::errors;
using std::chrono::milliseconds;
using std::chrono::seconds;
using tokenissuer::models::APIKeyHashRecord;
using tokenissuer::models::WorkloadConnection;

BecomeIssuerResponsePtr Config(std::string type, std::string name = "ci") {
  auto c = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  c->WorkloadConnectionType = std::move(type);
  c->Name = std::move(name);
  return c;
}

WorkloadConnectionPtr Record(BecomeIssuerResponsePtr config, std::string etag, Duration ttl) {
  auto r = std::make_shared<WorkloadConnection>();
  r->team_name = "acme";
  r->workload_connection_name = "ci";
  r->issuer_response = std::move(config);
  r->etag = std::move(etag);
  r->ttl = ttl;
  return r;
}

struct Recorder : WorkloadConnectionCacheSubscriber {
  std::mutex mu;
  std::vector<std::string> events;
  std::optional<Error> fail;
  std::size_t Count() {
    std::lock_guard l(mu);
    return events.size();
  }
  void OnConfigEvict(const BecomeIssuerResponsePtr& c) override {
    std::lock_guard l(mu);
    events.push_back("evict " + c->WorkloadConnectionType.value());
  }
  Status OnConfigUpdate(const Context&, const BecomeIssuerResponsePtr& n,
                        const BecomeIssuerResponsePtr& o) override {
    std::lock_guard l(mu);
    events.push_back("update " + n->WorkloadConnectionType.value() + (o ? " old" : " new"));
    if (fail) return Fail(*fail);
    return {};
  }
};

// An update function whose next outcome the test sets; it records the ETags it is given.
struct Product {
  std::mutex mu;
  std::vector<std::string> etags;
  WCUpdateResult next;
  WorkloadConnectionUpdateFn Fn() {
    return [this](const Context&, const std::string&, const std::string&, const std::string& etag) {
      std::lock_guard l(mu);
      etags.push_back(etag);
      return next;
    };
  }
};

struct Fixture {
  FakeClock clock;
  Product product;
  std::shared_ptr<WorkloadConnectionCache> cache;
  std::shared_ptr<Recorder> all = std::make_shared<Recorder>();
  std::shared_ptr<Recorder> jwt_only = std::make_shared<Recorder>();

  Fixture() {
    cache = *WorkloadConnectionCache::NewWorkloadConnectionsCache(
        Context::Background(), NewWCCacheConfig().WithMaxUpdateTimeout(seconds(5)), product.Fn(),
        {WorkloadConnectionCache::Generic::WithClock(&clock)});
    cache->Subscribe(all);
    cache->Subscribe(jwt_only, IsJWTConnection);
  }
  Result<WorkloadConnectionPtr> Get() {
    return cache->GetOrLoadWCRecord(Context::Background(), "acme", "ci");
  }
};

TEST(WorkloadConnectionCacheKey, TextFormCountsBytes) {
  EXPECT_EQ((WorkloadConnectionCacheKey{"acme", "ci"}.String()), "4/acme/ci");
  EXPECT_EQ((WorkloadConnectionCacheKey{"a/b", "c"}.String()), "3/a/b/c");
  EXPECT_EQ((WorkloadConnectionCacheKey{"a", "b/c"}.String()), "1/a/b/c");
  EXPECT_EQ((WorkloadConnectionCacheKey{"\xC3\xA9", "x"}.String()), "2/\xC3\xA9/x");
  EXPECT_EQ((APIKeyHashCacheKey{"acme", "wc1", "c1"}.String()), "4/acme/3/wc1/c1");
}

TEST(WorkloadConnectionCache, ConstructionNeedsAnUpdateFunction) {
  EXPECT_EQ(WorkloadConnectionCache::NewWorkloadConnectionsCache(Context::Background(),
                                                                 NewWCCacheConfig(), nullptr)
                .error()
                .Message(),
            "updateFunc cannot be nil");
  EXPECT_EQ(WorkloadConnectionCache::NewWorkloadConnectionsCache(
                Context::Background(), NewWCCacheConfig().WithMaxItems(0),
                [](auto&&...) { return WCUpdateResult{}; })
                .error()
                .Message(),
            "cannot create workload connections cache: cannot create LRU cache: must provide a "
            "positive size");
}

TEST(WorkloadConnectionCache, FreshConfigIsAnnouncedThroughFiltersThenStored) {
  Fixture f;
  f.product.next = {Record(Config("JWT"), "\"e1\"", seconds(30)), std::nullopt};
  ASSERT_TRUE(f.Get());
  f.clock.Advance(seconds(31));
  f.product.next = {Record(Config("API_KEY"), "\"e2\"", seconds(30)), std::nullopt};
  auto r = f.Get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->etag, "\"e2\"");
  EXPECT_EQ(f.product.etags, (std::vector<std::string>{"", "\"e1\""}));
  // The replaced record has left the cache: its subscribers are told, each
  // through its own filter.
  EXPECT_EQ(f.all->events,
            (std::vector<std::string>{"update JWT new", "update API_KEY old", "evict JWT"}));
  EXPECT_EQ(f.jwt_only->events, (std::vector<std::string>{"update JWT new", "evict JWT"}));
}

TEST(WorkloadConnectionCache, NotModifiedKeepsTheRecordUnderTheNewLifetime) {
  Fixture f;
  f.product.next = {Record(Config("JWT"), "\"e1\"", seconds(30)), std::nullopt};
  auto first = f.Get();
  ASSERT_TRUE(first);
  f.clock.Advance(seconds(31));
  auto ttl_only = std::make_shared<WorkloadConnection>();
  ttl_only->ttl = -seconds(1);
  f.product.next = {ttl_only, errors::kDataNotModified.With("not modified")};
  auto r = f.Get();
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->issuer_response, (*first)->issuer_response);
  EXPECT_EQ((*r)->etag, "\"e1\"");
  EXPECT_EQ((*r)->ttl, -seconds(1));
  EXPECT_EQ(f.all->events.size(), 1u);  // not told again
}

TEST(WorkloadConnectionCache, NotModifiedWithNothingHeldFails) {
  Fixture f;
  f.product.next = {nullptr, errors::kDataNotModified.With("x")};
  auto r = f.Get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("workload connection not found: "));
  EXPECT_NE(
      r.error().Message().find("error on update: data was not modified and old value not provided"),
      std::string::npos);
  EXPECT_EQ(r.error().FindCode(tokenissuer::errors::InternalCodes::kDomain), 2003);
}

TEST(WorkloadConnectionCache, UnknownConnectionDropsTheEntryAndTellsSubscribers) {
  Fixture f;
  f.product.next = {Record(Config("JWT"), "", seconds(30)), std::nullopt};
  ASSERT_TRUE(f.Get());
  f.clock.Advance(seconds(31));
  f.product.next = {nullptr, errors::kWorkloadConnectionNotFound.With("gone")};
  ASSERT_FALSE(f.Get());
  EXPECT_EQ(f.jwt_only->events, (std::vector<std::string>{"update JWT new", "evict JWT"}));
  EXPECT_EQ(f.cache->GetCurrentWCRecord("acme", "ci").error().Message(),
            "workload connection not found");
}

TEST(WorkloadConnectionCache, FailingSubscriberStopsTheStoreAfterEarlierOnesWereTold) {
  Fixture f;
  f.jwt_only->fail = Error("nope");
  f.product.next = {Record(Config("JWT"), "", seconds(30)), std::nullopt};
  auto r = f.Get();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("failed to notify subscribers of config update: nope"),
            std::string::npos);
  // The first subscriber was told of a record that is not stored, and gives
  // back what it took for it.
  EXPECT_EQ(f.all->events, (std::vector<std::string>{"update JWT new", "evict JWT"}));
  EXPECT_FALSE(f.cache->GetCurrentWCRecord("acme", "ci"));
}

// An update function whose calls each wait until the test lets them answer,
// in any order, so that refreshes of one key can overlap.
struct GatedProduct {
  std::mutex mu;
  std::condition_variable cv;
  int entered = 0;
  std::map<int, WCUpdateResult> answers;  // by call number, from 1
  WorkloadConnectionUpdateFn Fn() {
    return [this](const Context&, const std::string&, const std::string&, const std::string&) {
      std::unique_lock l(mu);
      const int n = ++entered;
      cv.notify_all();
      cv.wait(l, [&] { return answers.contains(n); });
      return answers[n];
    };
  }
  void AwaitEntered(int n) {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return entered >= n; });
  }
  void Answer(int n, WCUpdateResult r) {
    {
      std::lock_guard l(mu);
      answers[n] = std::move(r);
    }
    cv.notify_all();
  }
};

// Waits until a caller has armed its stale wait on the fake clock.
void AwaitTimer(FakeClock& clock) {
  while (clock.PendingTimers() == 0) std::this_thread::yield();
}

// Two refreshes of one key overlap only when the first one's context has
// ended (its deadline, or here the cache's own context) while its call
// still runs: the next caller then starts another. When the later one
// brings a new configuration first and the earlier one then hears "not
// modified" for the record no longer held, that answer is not stored.
TEST(WorkloadConnectionCache, NotModifiedAnswerForARecordReplacedMeanwhileIsNotStored) {
  FakeClock clock;
  GatedProduct product;
  CancelFunc end_loads;
  Context parent = Context::Background().WithCancel(&end_loads);
  auto cache = *WorkloadConnectionCache::NewWorkloadConnectionsCache(
      parent, NewWCCacheConfig(), product.Fn(),
      {WorkloadConnectionCache::Generic::WithClock(&clock)});
  auto jwt = std::make_shared<Recorder>();
  cache->Subscribe(jwt, IsJWTConnection);
  auto get = [&] { return cache->GetOrLoadWCRecord(Context::Background(), "acme", "ci"); };

  product.Answer(1, {Record(Config("JWT"), "\"e1\"", seconds(30)), std::nullopt});
  ASSERT_TRUE(get());
  clock.Advance(seconds(31));
  // The first refresh: its caller gets the expired record after the stale
  // wait while the refresh goes on.
  std::thread caller([&] { EXPECT_EQ((*get())->etag, "\"e1\""); });
  product.AwaitEntered(2);
  AwaitTimer(clock);
  clock.Advance(milliseconds(200));
  caller.join();
  // Its context ends; the next caller starts the second refresh.
  end_loads();
  EXPECT_EQ((*get())->etag, "\"e1\"");
  product.AwaitEntered(3);

  // The later refresh brings a new configuration first; the earlier one then
  // hears "not modified" for the record that is no longer held.
  product.Answer(3, {Record(Config("JWT"), "\"e2\"", seconds(30)), std::nullopt});
  while (jwt->Count() < 3) std::this_thread::yield();  // stored, and the old record let go
  auto ttl_only = std::make_shared<WorkloadConnection>();
  ttl_only->ttl = seconds(30);
  product.Answer(2, {ttl_only, errors::kDataNotModified.With("not modified")});
  cache->TestAwaitLoads();
  // The record the not-modified answer refreshed is gone; the new one stays.
  EXPECT_EQ((*cache->GetCurrentWCRecord("acme", "ci"))->etag, "\"e2\"");
  EXPECT_EQ(jwt->events,
            (std::vector<std::string>{"update JWT new", "update JWT old", "evict JWT"}));
}

// A configuration whose subscriber takes its time (a JWT connection's key
// set being fetched) is no hung product: the product is asked once.
TEST(WorkloadConnectionCache, ASlowSubscriberIsNotTakenForAHungProduct) {
  struct Slow : WorkloadConnectionCacheSubscriber {
    std::atomic<bool> release{false};
    std::atomic<int> told{0};
    void OnConfigEvict(const BecomeIssuerResponsePtr&) override {}
    Status OnConfigUpdate(const Context& ctx, const BecomeIssuerResponsePtr&,
                          const BecomeIssuerResponsePtr&) override {
      ++told;
      while (!release) {
        if (Status st = ctx.WaitFor(milliseconds(5)); !st) return st;
      }
      return {};
    }
  };
  FakeClock clock;
  Product product;
  product.next = {Record(Config("JWT"), "\"e1\"", seconds(30)), std::nullopt};
  auto cache = *WorkloadConnectionCache::NewWorkloadConnectionsCache(
      Context::Background(), NewWCCacheConfig().WithMaxUpdateTimeout(std::chrono::minutes(1)),
      product.Fn(), {WorkloadConnectionCache::Generic::WithClock(&clock)});
  auto slow = std::make_shared<Slow>();
  cache->Subscribe(slow);
  Result<WorkloadConnectionPtr> got = Fail(Error("unset"));
  std::thread caller([&] { got = cache->GetOrLoadWCRecord(Context::Background(), "acme", "ci"); });
  ASSERT_TRUE(Eventually([&] { return slow->told == 1; }));
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() >= 1; }));
    clock.Advance(milliseconds(500));
  }
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() >= 1; }));
  EXPECT_EQ(cache->TestCallsStarted(), 1);
  slow->release = true;
  caller.join();
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(product.etags.size(), 1u);
}

TEST(WorkloadConnectionCache, RecordWithoutConfigurationIsStoredSilently) {
  Fixture f;
  f.product.next = {Record(nullptr, "", seconds(30)), std::nullopt};
  ASSERT_TRUE(f.Get());
  EXPECT_TRUE(f.all->events.empty());
  EXPECT_TRUE(f.cache->GetCurrentWCRecord("acme", "ci"));
}

TEST(APIKeyHashCache, AdapterRules) {
  FakeClock clock;
  std::mutex mu;
  APIKeyHashUpdateResult next;
  std::vector<std::string> etags;
  auto cache = *APIKeyHashCache::NewAPIKeyHashCache(
      Context::Background(), NewWCCacheConfig(),
      [&](const Context&, const std::string&, const std::string&, const std::string&,
          const std::string& etag) {
        std::lock_guard l(mu);
        etags.push_back(etag);
        return next;
      },
      {APIKeyHashCache::Generic::WithClock(&clock)});
  const APIKeyHashCacheKey key{"acme", "wc1", "c1"};

  EXPECT_EQ(cache->GetCurrent(key).error().Message(), "api key not found: not found");

  auto rec = std::make_shared<APIKeyHashRecord>();
  rec->etag = "\"h1\"";
  rec->ttl = seconds(10);
  next = {rec, std::nullopt};
  ASSERT_TRUE(cache->GetOrLoad(Context::Background(), key));

  clock.Advance(seconds(11));
  auto ttl_only = std::make_shared<APIKeyHashRecord>();
  ttl_only->ttl = seconds(99);
  next = {ttl_only, errors::kDataNotModified.With("x")};
  auto r = cache->GetOrLoad(Context::Background(), key);
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->etag, "\"h1\"");
  EXPECT_EQ((*r)->ttl, seconds(99));

  clock.Advance(seconds(100));
  next = {nullptr, errors::kAPIKeyNotFound.With("gone")};
  auto gone = cache->GetOrLoad(Context::Background(), key);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().Message().starts_with("api key not found: "));
  EXPECT_EQ(gone.error().FindCode(tokenissuer::errors::InternalCodes::kDomain), 2121);
  EXPECT_FALSE(cache->GetCurrent(key));
  EXPECT_EQ(etags, (std::vector<std::string>{"", "\"h1\"", "\"h1\""}));
}

}  // namespace
}  // namespace brenvix::cache
