// The key-set references as the workload-connection cache drives them: each
// URL counts exactly the cached JWT connections that name it, however loads
// are joined, evict or change a connection's type.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/jose/jwk.h"
#include "token-issuer/authenticator/jwt/jwks_manager.h"
#include "token-issuer/authenticator/jwt/test_keyset_server.h"
#include "token-issuer/cache/wc_cache.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::jwt {
namespace {

using namespace std::chrono_literals;
using cache::WCUpdateResult;
using tokenissuer::models::WorkloadConnection;

std::string KeySetJson(const std::string& kid) {
  auto key = jose::GenerateEd25519();
  EXPECT_TRUE(key.has_value());
  return jose::JwkSet({key->WithKeyId(kid).PublicKey()}).PublicJson().value();
}

cache::WorkloadConnectionPtr Record(const std::string& name, const std::string& url,
                                    const std::string& type, Duration ttl) {
  auto config = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  config->WorkloadConnectionType = type;
  config->Name = name;
  if (!url.empty()) config->JwtConfig = xrm::WorkloadConnectionJWTConfig{url, std::nullopt};
  auto r = std::make_shared<WorkloadConnection>();
  r->team_name = "acme";
  r->workload_connection_name = name;
  r->issuer_response = std::move(config);
  r->ttl = ttl;
  return r;
}

// The product: answers each connection with a fresh record made by its
// current script; a held connection's calls wait until the test answers
// them, one by one.
class Product {
 public:
  cache::WorkloadConnectionUpdateFn Fn() {
    return [this](const Context&, const std::string&, const std::string& name, const std::string&) {
      std::unique_lock l(mu_);
      if (!held_.contains(name)) return script_.at(name)();
      const int n = ++entered_;
      cv_.notify_all();
      cv_.wait(l, [&] { return answers_.contains(n); });
      return answers_.at(n);
    };
  }
  // Answers `name` promptly from now on.
  void Serve(const std::string& name, std::function<WCUpdateResult()> answer) {
    std::lock_guard l(mu_);
    script_[name] = std::move(answer);
    held_.erase(name);
  }
  void Hold(const std::string& name) {
    std::lock_guard l(mu_);
    held_.insert(name);
  }
  void AwaitHeldCalls(int n) {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return entered_ >= n; });
  }
  int HeldCalls() {
    std::lock_guard l(mu_);
    return entered_;
  }
  void Answer(int call, WCUpdateResult r) {
    {
      std::lock_guard l(mu_);
      answers_[call] = std::move(r);
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::function<WCUpdateResult()>> script_;
  std::set<std::string> held_;
  int entered_ = 0;
  std::map<int, WCUpdateResult> answers_;
};

class KeySetReferencesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    keys_.SetJson("/u1", KeySetJson("k1"));
    keys_.SetJson("/u2", KeySetJson("k2"));
    u1_ = keys_.Url("/u1");
    u2_ = keys_.Url("/u2");
  }

  void Build(std::int64_t capacity) {
    JWKSConfig config;
    config.MinRefreshInterval = 5min;
    config.MaxRefreshInterval = 15min;
    config.HTTPWorkers = 2;
    config.RegisterTimeout = 20s;
    manager_ =
        JWKSManager::NewJWKSManager(Context::Background(), nullptr, config, {.clock = &key_clock_})
            .value();
    cache_ = cache::WorkloadConnectionCache::NewWorkloadConnectionsCache(
                 Context::Background(), cache::NewWCCacheConfig().WithMaxItems(capacity),
                 product_.Fn(), {cache::WorkloadConnectionCache::Generic::WithClock(&clock_)})
                 .value();
    cache_->Subscribe(manager_, cache::IsJWTConnection);
  }

  // Serves `name` promptly with a fresh record each time.
  void Serve(const std::string& name, const std::string& url, const std::string& type,
             Duration ttl = 30s) {
    product_.Serve(name, [=] {
      return WCUpdateResult{Record(name, url, type, ttl), std::nullopt};
    });
  }

  Result<cache::WorkloadConnectionPtr> Get(const std::string& name) {
    return cache_->GetOrLoadWCRecord(Context::Background(), "acme", name);
  }

  // A lookup of an expired connection whose refresh is held: it gets the
  // expired record after its stale wait, while the refresh goes on.
  void StaleLookup(const std::string& name, int held_call) {
    std::thread caller([&] {
      auto r = Get(name);
      EXPECT_TRUE(r) << r.error().Message();
    });
    product_.AwaitHeldCalls(held_call);
    while (clock_.PendingTimers() == 0) std::this_thread::yield();
    clock_.Advance(200ms);
    caller.join();
  }

  std::string UrlHeld(const std::string& name) {
    auto r = cache_->GetCurrentWCRecord("acme", name);
    if (!r || !(*r)->issuer_response->JwtConfig) return "<none>";
    return (*r)->issuer_response->JwtConfig->GetJwksUrl();
  }

  testing::KeySetServer keys_;
  FakeClock clock_;      // the connection cache's
  FakeClock key_clock_;  // the key sets' refreshes
  Product product_;
  std::shared_ptr<JWKSManager> manager_;
  std::shared_ptr<cache::WorkloadConnectionCache> cache_;
  std::string u1_, u2_;
};

TEST_F(KeySetReferencesTest, LookupsDuringAHeldReloadJoinItAndTheOldUrlIsReleasedOnce) {
  Build(200);
  Serve("a", u1_, "JWT");
  Serve("b", u1_, "JWT");
  ASSERT_TRUE(Get("a"));
  ASSERT_TRUE(Get("b"));
  ASSERT_EQ(manager_->TestGetRefCount(u1_), 2);

  // a's record expires and the product, slow to answer, moves it to u2:
  // the lookups of a while its reload is held get the expired record and
  // start no reload of their own.
  clock_.Advance(31s);
  product_.Hold("a");
  StaleLookup("a", 1);
  for (int i = 0; i < 3; ++i) {
    auto r = Get("a");
    ASSERT_TRUE(r) << r.error().Message();
  }
  product_.Answer(1, {Record("a", u2_, "JWT", 30s), std::nullopt});
  cache_->TestAwaitLoads();
  EXPECT_EQ(product_.HeldCalls(), 1);

  EXPECT_EQ(UrlHeld("a"), u2_);
  EXPECT_EQ(manager_->TestGetRefCount(u1_), 1);  // b's
  EXPECT_EQ(manager_->TestGetRefCount(u2_), 1);  // a's
  EXPECT_TRUE(manager_->GetCachedSet(u1_)) << "b's workloads verify";
  EXPECT_EQ(keys_.Hits("/u1"), 1);

  // a is gone from the product: its reference goes with it, b's stays.
  clock_.Advance(31s);
  product_.Serve("a", [] {
    return WCUpdateResult{nullptr, tokenissuer::errors::kWorkloadConnectionNotFound.With("gone")};
  });
  EXPECT_FALSE(Get("a"));
  EXPECT_EQ(manager_->TestGetRefCount(u2_), 0);
  EXPECT_FALSE(manager_->GetCachedSet(u2_));
  EXPECT_EQ(manager_->TestGetRefCount(u1_), 1);
}

TEST_F(KeySetReferencesTest, CapacityEvictionDuringAReloadReleasesOnce) {
  Build(3);
  Serve("a", u1_, "JWT");
  Serve("b", u1_, "JWT", 1h);
  Serve("c", "", "JWT_STATIC", 1h);
  Serve("d", "", "JWT_STATIC", 1h);
  ASSERT_TRUE(Get("a"));
  ASSERT_TRUE(Get("b"));
  ASSERT_TRUE(Get("c"));

  clock_.Advance(31s);
  product_.Hold("a");
  StaleLookup("a", 1);
  ASSERT_TRUE(Get("b"));
  ASSERT_TRUE(Get("c"));
  ASSERT_TRUE(Get("d"));  // a, least recently used, makes room
  EXPECT_EQ(UrlHeld("a"), "<none>");
  EXPECT_EQ(manager_->TestGetRefCount(u1_), 1);

  ASSERT_TRUE(Get("b"));  // c becomes least recently used
  product_.Answer(1, {Record("a", u2_, "JWT", 30s), std::nullopt});
  cache_->TestAwaitLoads();
  EXPECT_EQ(UrlHeld("a"), u2_);
  EXPECT_EQ(UrlHeld("b"), u1_);
  EXPECT_EQ(manager_->TestGetRefCount(u1_), 1);
  EXPECT_EQ(manager_->TestGetRefCount(u2_), 1);
  EXPECT_TRUE(manager_->GetCachedSet(u1_));
}

TEST_F(KeySetReferencesTest, TypeChangesCountOnlyWhileTheConnectionIsJWT) {
  Build(200);
  struct Step {
    std::string type;
    std::int64_t refs;  // of u1 once the reload is stored
  };
  const Step steps[] = {
      {"JWT", 1},        {"JWT", 1},  // a reload with the URL unchanged
      {"JWT_STATIC", 0}, {"JWT_STATIC", 0}, {"JWT", 1}, {"API_KEY", 0}, {"JWT", 1},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.type);
    Serve("a", u1_, step.type);
    ASSERT_TRUE(Get("a"));
    EXPECT_EQ(manager_->TestGetRefCount(u1_), step.refs);
    EXPECT_EQ(manager_->GetCachedSet(u1_).has_value(), step.refs > 0);
    clock_.Advance(31s);
  }
}

}  // namespace
}  // namespace brenvix::authenticator::jwt
