#include "token-issuer/authenticator/jwt/jwks_manager.h"

#include <gtest/gtest.h>

#include <future>

#include "platform/jose/jwk.h"
#include "platform/jose/testing/unreadable_keys.h"
#include "platform/settings/settings.h"
#include "token-issuer/authenticator/jwt/test_keyset_server.h"
#include "token-issuer/authenticator/jwt/test_log.h"

namespace brenvix::authenticator::jwt {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::KeySetServer;
using Response = KeySetServer::FakeResponse;

std::string KeySetJson(const std::string& kid) {
  auto key = jose::GenerateEd25519();
  EXPECT_TRUE(key.has_value());
  return jose::JwkSet({key->WithKeyId(kid).PublicKey()}).PublicJson().value();
}

std::string KidOf(const Result<jwks::CachedSet>& set) {
  if (!set) return "<" + set.error().Message() + ">";
  auto current = set->Current();
  return current && current->size() == 1 ? current->Keys()[0].KeyId() : "<none>";
}

cache::BecomeIssuerResponsePtr Conn(std::string url, std::string type = "JWT") {
  auto c = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  c->WorkloadConnectionType = std::move(type);
  if (!url.empty()) c->JwtConfig = xrm::WorkloadConnectionJWTConfig{std::move(url), std::nullopt};
  return c;
}

constexpr Duration kRegisterTimeout = 2s;

class JWKSManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetJson("/a", KeySetJson("a1"));
    server_.SetJson("/b", KeySetJson("b1"));
    JWKSConfig config;
    config.MinRefreshInterval = 5min;
    config.MaxRefreshInterval = 15min;
    config.HTTPWorkers = 4;
    config.RegisterTimeout = kRegisterTimeout;
    auto m = JWKSManager::NewJWKSManager(Context::Background(), nullptr, config,
                                         {.clock = &clock_, .logger = log_.Logger()});
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    manager_ = *m;
    a_ = server_.Url("/a");
    b_ = server_.Url("/b");
  }

  Status Update(const cache::BecomeIssuerResponsePtr& n, const cache::BecomeIssuerResponsePtr& o) {
    return manager_->OnConfigUpdate(Context::Background(), n, o);
  }

  // Runs `f` on another thread and advances the clock past the registration
  // limit once `timers` timers wait on it (the registrations' deadlines and
  // the refetch of a failed first fetch).
  template <typename F>
  auto PastRegisterTimeout(std::size_t timers, F f) {
    auto result = std::async(std::launch::async, f);
    EXPECT_TRUE(Eventually([&] { return clock_.PendingTimers() >= timers; }));
    clock_.Advance(kRegisterTimeout);
    return result;
  }

  // Advances the clock by `d` once `timers` timers wait on it. A fetch
  // publishes its set, which ends the registration waiting for it, before
  // it schedules the next fetch: advancing earlier would skip that one.
  void AdvanceOnceScheduled(std::size_t timers, Duration d) {
    ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() >= timers; }));
    clock_.Advance(d);
  }

  // Lines of `level` whose message starts with `prefix`, once there is one:
  // the fetcher's own thread writes them, after what the test waited for.
  std::vector<testing::LogLine> LoggedLines(logging::Level level, const std::string& prefix) {
    std::vector<testing::LogLine> out;
    Eventually([&] {
      out.clear();
      for (const auto& l : log_.Lines()) {
        if (l.level == level && l.message.starts_with(prefix)) out.push_back(l);
      }
      return !out.empty();
    });
    return out;
  }

  KeySetServer server_;
  FakeClock clock_;
  testing::CaptureLog log_;
  std::shared_ptr<JWKSManager> manager_;
  std::string a_, b_;
};

TEST_F(JWKSManagerTest, TwoConnectionsShareOneRegistrationUntilTheLastEviction) {
  // Slow first fetch, so that both loads register at the same time.
  Response slow = Response::Json(200, KeySetJson("a1"));
  slow.delay = 200ms;
  server_.Set("/a", slow);
  auto c1 = Conn(a_), c2 = Conn(a_);
  auto first = std::async(std::launch::async, [&] { return Update(c1, nullptr); });
  auto second = std::async(std::launch::async, [&] { return Update(c2, nullptr); });
  ASSERT_TRUE(first.get());
  ASSERT_TRUE(second.get());
  EXPECT_EQ(manager_->TestGetRefCount(a_), 2);
  EXPECT_EQ(manager_->TestGetCacheSize(), 1u);
  EXPECT_EQ(server_.Hits("/a"), 1);
  EXPECT_EQ(KidOf(manager_->GetCachedSet(a_)), "a1");

  auto registered = log_.WithMessage("JWKS URL registered");
  ASSERT_EQ(registered.size(), 1u);
  EXPECT_EQ(registered[0].level, logging::Level::kInfo);
  EXPECT_EQ(registered[0].Text("url"), a_);
  EXPECT_EQ(registered[0].Int("refCount"), 1);
  EXPECT_EQ(registered[0].Text("component"), "JWKSManager");
  auto incremented = log_.WithMessage("JWKS URL reference incremented");
  ASSERT_EQ(incremented.size(), 1u);
  EXPECT_EQ(incremented[0].Int("refCount"), 2);

  // The refresh the first fetch schedules, so that the eviction stops it.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() == 1; }));
  manager_->OnConfigEvict(c1);
  EXPECT_EQ(manager_->TestGetRefCount(a_), 1);
  EXPECT_EQ(KidOf(manager_->GetCachedSet(a_)), "a1");
  EXPECT_TRUE(log_.WithMessage("JWKS URL unregistered").empty());

  auto held = manager_->GetCachedSet(a_);
  manager_->OnConfigEvict(c2);
  EXPECT_EQ(manager_->TestGetRefCount(a_), 0);
  EXPECT_EQ(manager_->TestGetCacheSize(), 0u);
  EXPECT_EQ(manager_->GetCachedSet(a_).error().Message(), "JWKS URL not registered: " + a_);
  auto unregistered = log_.WithMessage("JWKS URL unregistered");
  ASSERT_EQ(unregistered.size(), 1u);
  EXPECT_EQ(unregistered[0].Text("url"), a_);
  EXPECT_EQ(log_.WithMessage("OnConfigEvict: going to release JWKS reference: finished").size(),
            2u);
  // The URL is no longer fetched: no refresh waits on the clock any more. A
  // set still held keeps its keys.
  EXPECT_FALSE(held->Registered());
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  clock_.Advance(1h);
  EXPECT_EQ(KidOf(held), "a1");
}

// A configuration counts one reference from its update until its eviction;
// a reload is a new configuration, and the one it replaced is evicted.
TEST_F(JWKSManagerTest, EachConfigurationHoldsOneReferenceUntilItIsEvicted) {
  auto v1 = Conn(a_);
  ASSERT_TRUE(Update(v1, nullptr));
  auto v2 = Conn(a_);  // reloaded, same URL
  ASSERT_TRUE(Update(v2, v1));
  EXPECT_EQ(manager_->TestGetRefCount(a_), 2);
  manager_->OnConfigEvict(v1);
  EXPECT_EQ(manager_->TestGetRefCount(a_), 1);
  EXPECT_EQ(server_.Hits("/a"), 1);

  auto v3 = Conn(b_);  // reloaded with a changed URL
  ASSERT_TRUE(Update(v3, v2));
  EXPECT_EQ(manager_->TestGetRefCount(b_), 1);
  EXPECT_EQ(manager_->TestGetRefCount(a_), 1);  // still v2's until it leaves
  manager_->OnConfigEvict(v2);
  EXPECT_EQ(manager_->TestGetRefCount(a_), 0);
  EXPECT_EQ(manager_->TestGetCacheSize(), 1u);
  EXPECT_FALSE(manager_->GetCachedSet(a_).has_value());
  EXPECT_EQ(KidOf(manager_->GetCachedSet(b_)), "b1");
  auto going = log_.WithMessage("OnConfigUpdate: going to UpdateJWKSReference...");
  ASSERT_EQ(going.size(), 3u);
  EXPECT_EQ(going[2].Text("newURL"), b_);
  EXPECT_EQ(going[2].Text("oldURL"), a_);

  // A URL whose last configuration left registers again with the next one.
  manager_->OnConfigEvict(v3);
  ASSERT_TRUE(Update(Conn(b_), v3));
  EXPECT_EQ(manager_->TestGetRefCount(b_), 1);
  EXPECT_EQ(server_.Hits("/b"), 2);
}

TEST_F(JWKSManagerTest, AFailedRegistrationLeavesNoEntry) {
  const std::string missing = server_.Url("/missing");  // answers 404
  // Two loads of connections naming the URL: both fail, and nothing remains.
  auto c1 = Conn(missing), c2 = Conn(missing);
  auto first = PastRegisterTimeout(3, [&] {
    auto second = std::async(std::launch::async, [&] { return Update(c2, nullptr); });
    auto s = Update(c1, nullptr);
    return std::pair{s, second.get()};
  });
  auto [s1, s2] = first.get();
  for (const auto& s : {s1, s2}) {
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(),
              "failed to update JWKS reference: failed to register new JWKS URL: register JWKS "
              "URL (url=" +
                  missing + ") in cache: context deadline exceeded");
  }
  EXPECT_EQ(manager_->TestGetCacheSize(), 0u);
  EXPECT_EQ(manager_->TestGetRefCount(missing), 0);
  EXPECT_EQ(log_.WithMessage("OnConfigUpdate: UpdateJWKSReference failed").size(), 2u);

  // The URL was unregistered again: the next load fetches afresh.
  int hits = server_.Hits("/missing");
  server_.SetJson("/missing", KeySetJson("m1"));
  ASSERT_TRUE(Update(c1, nullptr));
  EXPECT_EQ(server_.Hits("/missing"), hits + 1);
  EXPECT_EQ(manager_->TestGetRefCount(missing), 1);
}

TEST_F(JWKSManagerTest, ALoadThatGivesUpDoesNotFailAnotherStillWaiting) {
  JWKSConfig config;
  config.MinRefreshInterval = 5min;
  config.MaxRefreshInterval = 15min;
  config.HTTPWorkers = 2;
  config.RegisterTimeout = 0s;  // only the callers' contexts limit the wait
  auto manager = JWKSManager::NewJWKSManager(Context::Background(), nullptr, config,
                                             {.clock = &clock_, .logger = log_.Logger()})
                     .value();
  const std::string url = server_.Url("/late");  // 404 for now
  auto patient = std::async(std::launch::async,
                            [&] { return manager->GetOrRegisterJWKS(Context::Background(), url); });
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/late") == 1; }));
  // A second load joins the registration, gives up, and withdraws it.
  CancelFunc cancel;
  auto hasty = manager->GetOrRegisterJWKS(Context::Background().WithTimeout(100ms, &cancel), url);
  ASSERT_FALSE(hasty.has_value());
  // The first load registers afresh and gets the set once it is published.
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/late") == 2; }));
  server_.SetJson("/late", KeySetJson("l1"));
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() >= 1; }));
  clock_.Advance(5min);
  auto set = patient.get();
  ASSERT_TRUE(set.has_value()) << set.error().Message();
  EXPECT_EQ(KidOf(set), "l1");
  EXPECT_EQ(manager->TestGetRefCount(url), 1);
  EXPECT_TRUE(set->Registered());
}

TEST_F(JWKSManagerTest, ConnectionsWithoutAUrlRegisterNothing) {
  EXPECT_TRUE(Update(Conn(a_, "JWT_STATIC"), nullptr));
  EXPECT_TRUE(Update(Conn(""), nullptr));
  EXPECT_TRUE(Update(nullptr, nullptr));
  manager_->OnConfigEvict(Conn(a_, "JWT_STATIC"));
  manager_->OnConfigEvict(Conn(""));
  manager_->OnConfigEvict(nullptr);
  EXPECT_EQ(manager_->TestGetCacheSize(), 0u);
  EXPECT_EQ(server_.Hits("/a"), 0);
  EXPECT_EQ(log_.WithMessage("OnConfigUpdate: skipping \u2014 config is nil or JWT_STATIC "
                             "connection (no JWKS URL)")
                .size(),
            2u);
  EXPECT_EQ(log_.WithMessage("OnConfigUpdate: jwks url is empty").size(), 1u);
  EXPECT_EQ(log_.WithMessage("OnConfigEvict: skipping \u2014 config is nil or JWT_STATIC "
                             "connection (no JWKS URL)")
                .size(),
            2u);
  EXPECT_EQ(log_.WithMessage("OnConfigEvict: jwks url is empty").size(), 1u);

  EXPECT_TRUE(manager_->ReleaseJWKS("https://unknown.example/keys"));
  EXPECT_TRUE(manager_->ReleaseJWKS(""));
  EXPECT_EQ(log_.WithMessage("ReleaseJWKS: jwks url is empty").size(), 1u);
  EXPECT_EQ(manager_->GetOrRegisterJWKS(Context::Background(), "").error().Message(),
            "jwksURL cannot be empty");
  EXPECT_EQ(manager_->GetCachedSet("").error().Message(), "jwksURL cannot be empty");
  EXPECT_EQ(manager_->TestGetRefCount("https://unknown.example/keys"), 0);
}

TEST_F(JWKSManagerTest, AStaticConnectionTurningJWTReleasesNoUrlItNeverHeld) {
  auto other = Conn(a_);
  ASSERT_TRUE(Update(other, nullptr));
  // This connection was JWT_STATIC and carried the same URL: it held no
  // reference, so nothing of /a may be released.
  ASSERT_TRUE(Update(Conn(b_), Conn(a_, "JWT_STATIC")));
  EXPECT_EQ(manager_->TestGetRefCount(a_), 1);
  EXPECT_EQ(KidOf(manager_->GetCachedSet(a_)), "a1");
  EXPECT_EQ(manager_->TestGetRefCount(b_), 1);
}

TEST_F(JWKSManagerTest, RefreshesFollowTheClampedCacheHeaders) {
  server_.SetJson("/a", KeySetJson("a1"), {{"Cache-Control", "max-age=60"}});
  server_.SetJson("/b", KeySetJson("b1"), {{"Cache-Control", "max-age=3600"}});
  ASSERT_TRUE(Update(Conn(a_), nullptr));
  ASSERT_TRUE(Update(Conn(b_), nullptr));
  server_.SetJson("/a", KeySetJson("a2"), {{"Cache-Control", "max-age=60"}});
  server_.SetJson("/b", KeySetJson("b2"), {{"Cache-Control", "max-age=3600"}});

  AdvanceOnceScheduled(2, 5min - 1s);
  EXPECT_EQ(server_.Hits("/a"), 1);
  clock_.Advance(1s);  // 60 s held up to the minimum of 5 minutes
  EXPECT_TRUE(Eventually([&] { return KidOf(manager_->GetCachedSet(a_)) == "a2"; }));
  AdvanceOnceScheduled(2, 10min - 1s);
  EXPECT_EQ(KidOf(manager_->GetCachedSet(b_)), "b1");
  clock_.Advance(1s);  // an hour held down to the maximum of 15 minutes
  EXPECT_TRUE(Eventually([&] { return KidOf(manager_->GetCachedSet(b_)) == "b2"; }));
  EXPECT_EQ(server_.Hits("/b"), 2);
}

TEST_F(JWKSManagerTest, AFailedRefreshKeepsTheLastGoodSetAndIsLogged) {
  ASSERT_TRUE(Update(Conn(a_), nullptr));
  server_.Set("/a", Response::Json(500, "{}"));
  AdvanceOnceScheduled(1, 5min);
  auto want = "failed to fetch key set from " + a_ + ": unexpected status 500";
  ASSERT_TRUE(Eventually([&] { return !log_.WithMessage(want).empty(); }));
  EXPECT_EQ(log_.WithMessage(want)[0].level, logging::Level::kError);
  EXPECT_EQ(log_.WithMessage(want)[0].Text("component"), "JWKSManager");
  EXPECT_EQ(KidOf(manager_->GetCachedSet(a_)), "a1");
  // The trace sink writes the cache's own lines at Debug.
  EXPECT_FALSE(LoggedLines(logging::Level::kDebug, "jwks: fetched").empty());
}

// The registration of /b never completes on its own while the lookups run,
// so lookups that waited behind it could not finish at all.
TEST_F(JWKSManagerTest, RequestsDoNotWaitBehindARegistration) {
  ASSERT_TRUE(Update(Conn(a_), nullptr));
  server_.Set("/b", Response{.status = 200, .body = KeySetJson("b1"), .delay = 1h});
  auto registering = std::async(std::launch::async, [&] { return Update(Conn(b_), nullptr); });
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/b") == 1; }));
  auto lookups = std::async(std::launch::async, [&] {
    for (int i = 0; i < 1000; ++i) {
      if (KidOf(manager_->GetCachedSet(a_)) != "a1") return false;
    }
    return !manager_->GetCachedSet(b_).has_value();  // not until its first fetch
  });
  ASSERT_EQ(lookups.wait_for(30s), std::future_status::ready) << "lookups waited";
  EXPECT_TRUE(lookups.get());
  // The registration gives up at its limit (its deadline waits on the clock
  // beside /a's refresh), and nothing of /b remains.
  ASSERT_TRUE(Eventually([&] { return clock_.PendingTimers() >= 2; }));
  clock_.Advance(kRegisterTimeout);
  EXPECT_FALSE(registering.get());
  EXPECT_EQ(manager_->TestGetRefCount(b_), 0);
  EXPECT_FALSE(manager_->GetCachedSet(b_).has_value());
}

TEST_F(JWKSManagerTest, AFailedUnregistrationKeepsTheEntryForTheNextRegistration) {
  ASSERT_TRUE(Update(Conn(a_), nullptr));
  ASSERT_TRUE(manager_->Shutdown(Context::Background()));
  EXPECT_EQ(log_.WithMessage("shutting down JWKS manager").size(), 1u);
  EXPECT_EQ(log_.WithMessage("JWKS manager shutdown complete").size(), 1u);

  // With the cache shut down the unregistration fails: logged, returned,
  // and the entry stays at count zero.
  auto released = manager_->ReleaseJWKS(a_);
  ASSERT_FALSE(released);
  auto failed = log_.WithMessage("failed to unregister JWKS URL from cache");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::kError);
  EXPECT_EQ(failed[0].Text("error"), released.error().Message());
  EXPECT_EQ(manager_->TestGetCacheSize(), 1u);
  EXPECT_EQ(manager_->TestGetRefCount(a_), 0);

  // A registration takes the entry up again (count 1) without a fetch.
  auto set = manager_->GetOrRegisterJWKS(Context::Background(), a_);
  ASSERT_TRUE(set);
  EXPECT_EQ(manager_->TestGetRefCount(a_), 1);
  EXPECT_EQ(server_.Hits("/a"), 1);

  // An eviction's failed release is only logged.
  manager_->OnConfigEvict(Conn(a_));
  auto evict_failed = log_.WithMessage("failed to release JWKS reference on cache eviction");
  ASSERT_EQ(evict_failed.size(), 1u);
  EXPECT_EQ(evict_failed[0].Text("jwksURL"), a_);
  EXPECT_EQ(manager_->TestGetCacheSize(), 1u);
}

// The answer never comes while the test runs: only cutting the fetch off
// lets the shutdown end within its limit.
TEST_F(JWKSManagerTest, ShutdownEndsWithinItsLimitWhileAFetchHangs) {
  server_.Set("/hang", Response{.status = 200, .body = "{}", .delay = 1h});
  auto loading =
      std::async(std::launch::async, [&] { return Update(Conn(server_.Url("/hang")), nullptr); });
  ASSERT_TRUE(Eventually([&] { return server_.Hits("/hang") == 1; }));
  CancelFunc cancel;
  Context limit = Context::Background().WithTimeout(10s, &cancel);
  EXPECT_TRUE(manager_->Shutdown(limit));
  EXPECT_FALSE(loading.get());  // the waiting load ends with the cache
  EXPECT_EQ(manager_->TestGetCacheSize(), 0u);
}

// A connection's configuration may give its key-set URL a userinfo: the
// fetch uses it, and no log line or error of the manager shows it.
TEST_F(JWKSManagerTest, AUrlWithAPasswordNeverReachesALogLineOrAnError) {
  const std::string host = server_.Url("").substr(std::string("http://").size());
  const std::string url = "http://alice:s3cr3t@" + host + "/a";
  const std::string shown = "http://xxxxx@" + host + "/a";
  auto c1 = Conn(url), c2 = Conn(url);
  ASSERT_TRUE(Update(c1, nullptr));
  ASSERT_TRUE(Update(c2, c1));
  EXPECT_EQ(server_.LastHeader("/a", "Authorization"), "Basic YWxpY2U6czNjcjN0");
  EXPECT_EQ(KidOf(manager_->GetCachedSet(url)), "a1");
  ASSERT_EQ(log_.WithMessage("JWKS URL registered").size(), 1u);
  EXPECT_EQ(log_.WithMessage("JWKS URL registered")[0].Text("url"), shown);

  // A refresh that fails, a registration that fails, lookups that miss.
  server_.Set("/a", Response::Json(500, "{}"));
  AdvanceOnceScheduled(1, 5min);
  const std::string refresh_failed =
      "failed to fetch key set from " + shown + ": unexpected status 500";
  ASSERT_TRUE(Eventually([&] { return !log_.WithMessage(refresh_failed).empty(); }));
  const std::string missing = "http://alice:s3cr3t@" + host + "/missing";
  auto failed = PastRegisterTimeout(3, [&] { return Update(Conn(missing), nullptr); }).get();
  ASSERT_FALSE(failed);
  std::vector<std::string> errors = {
      failed.error().Message(),
      manager_->GetCachedSet(missing).error().Message(),
  };
  EXPECT_EQ(errors[1], "JWKS URL not registered: http://xxxxx@" + host + "/missing");
  // The failed fetch's line too, which the fetcher writes after it gave up.
  EXPECT_FALSE(LoggedLines(logging::Level::kError,
                           "failed to fetch key set from http://xxxxx@" + host + "/missing")
                   .empty());
  manager_->OnConfigEvict(c1);
  manager_->OnConfigEvict(c2);
  ASSERT_EQ(log_.WithMessage("JWKS URL unregistered").size(), 1u);

  for (const auto& line : log_.Lines()) errors.push_back(line.AllText());
  for (const std::string& text : errors) {
    EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << text;
    EXPECT_EQ(text.find("alice"), std::string::npos) << text;
  }
}

// A provider's set may hold keys this service cannot read beside its
// signing keys: they are left out, named in one Debug line per fetch, and
// the rest of the set serves; a set of only such keys is refused as before.
TEST_F(JWKSManagerTest, KeysThatCannotBeReadAreLeftOutOfARegisteredSet) {
  server_.SetJson("/mixed", jose::testing::WithUnreadableKeys(KeySetJson("m1")));
  const std::string mixed = server_.Url("/mixed");
  ASSERT_TRUE(Update(Conn(mixed), nullptr));
  EXPECT_EQ(KidOf(manager_->GetCachedSet(mixed)), "m1");
  auto named = [&] {
    std::vector<testing::LogLine> out;
    for (const auto& l : log_.Lines()) {
      if (l.message.starts_with("jwks: " + mixed + ": left out 6 key(s) that cannot be read")) {
        out.push_back(l);
      }
    }
    return out;
  };
  ASSERT_TRUE(Eventually([&] { return named().size() == 1; }));
  EXPECT_EQ(named()[0].level, logging::Level::kDebug);
  EXPECT_EQ(named()[0].Text("component"), "JWKSManager");
  AdvanceOnceScheduled(1, 5min);
  ASSERT_TRUE(Eventually([&] { return named().size() == 2; }));

  // The set in use of /a gains an unreadable key with the provider's next
  // signing key: that key verifies, the set is not refused.
  ASSERT_TRUE(Update(Conn(a_), nullptr));
  server_.SetJson("/a", jose::testing::WithUnreadableKeys(KeySetJson("a2")));
  AdvanceOnceScheduled(2, 5min);
  ASSERT_TRUE(Eventually([&] { return KidOf(manager_->GetCachedSet(a_)) == "a2"; }));

  // Only unreadable keys: the registration waits its limit and fails.
  server_.SetJson("/none", jose::testing::UnreadableKeysJson());
  const std::string none = server_.Url("/none");
  auto refused = PastRegisterTimeout(4, [&] { return Update(Conn(none), nullptr); }).get();
  ASSERT_FALSE(refused);
  EXPECT_EQ(manager_->TestGetRefCount(none), 0);
  EXPECT_FALSE(LoggedLines(logging::Level::kError, "failed to parse key set from " + none +
                                                       ": no key of the set can be read")
                   .empty());
}

TEST(JWKSConfig, FromSettingsAndSkipLogs) {
  auto c = NewJWKSConfigFromSettings(settings::Settings::ForTest({{"jwks.http_workers", "3"}}));
  EXPECT_EQ(c.MinRefreshInterval, 5min);
  EXPECT_EQ(c.MaxRefreshInterval, 15min);
  EXPECT_EQ(c.HTTPWorkers, 3);
  EXPECT_EQ(c.RegisterTimeout, 20s);
  EXPECT_FALSE(c.ShouldSkip(logging::Level::kError));
  auto skipping = c.WithSkipLogs(logging::Level::kInfo);
  EXPECT_TRUE(skipping.ShouldSkip(logging::Level::kDebug));
  EXPECT_TRUE(skipping.ShouldSkip(logging::Level::kInfo));
  EXPECT_FALSE(skipping.ShouldSkip(logging::Level::kWarn));
  EXPECT_FALSE(c.skipLogs.has_value());
}

}  // namespace
}  // namespace brenvix::authenticator::jwt
