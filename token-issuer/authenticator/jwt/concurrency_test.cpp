// Requests verify against the live key sets while the manager refreshes,
// registers and unregisters around them. Meant for the sanitized build.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "token-issuer/authenticator/jwt/authenticator.h"
#include "token-issuer/authenticator/jwt/jwks_manager.h"
#include "token-issuer/authenticator/jwt/test_keyset_server.h"

namespace brenvix::authenticator::jwt {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::KeySetServer;

class DropLines final : public logging::Handler {
 public:
  bool Enabled(const Context&, logging::Level) const override { return true; }
  void Handle(const Context&, const logging::Record&) const override {}
  std::shared_ptr<const logging::Handler> WithAttrs(std::vector<logging::Attr>) const override {
    return std::make_shared<DropLines>();
  }
  std::shared_ptr<const logging::Handler> WithGroup(std::string) const override {
    return std::make_shared<DropLines>();
  }
};

cache::BecomeIssuerResponsePtr Conn(std::string url) {
  auto c = std::make_shared<xrm::WorkloadConnectionBecomeIssuerResponse>();
  c->WorkloadConnectionType = "JWT";
  c->WorkloadIdentityClaim = "workload_id";
  c->CedarPolicy = "permit(principal, action, resource);";
  c->JwtConfig = xrm::WorkloadConnectionJWTConfig{std::move(url), std::nullopt};
  return c;
}

// {"keys":[signing key, one more fresh key]}: each refresh brings a new set
// that still holds the signing key.
std::string SetWith(const jose::Jwk& signing) {
  auto extra = jose::GenerateEd25519().value().WithKeyId("extra");
  return jose::JwkSet({signing.PublicKey(), extra.PublicKey()}).PublicJson().value();
}

TEST(JWKSConcurrency, RequestsKeepVerifyingWhileSetsRefreshAndUnregister) {
  auto signing = jose::GenerateEd25519().value().WithKeyId("k1");
  const std::string token =
      jose::SignEdDSA("{\"alg\":\"EdDSA\",\"kid\":\"k1\"}", "{\"workload_id\":\"wl-1\"}", signing)
          .value();

  KeySetServer server;
  server.SetJson("/a", SetWith(signing));
  server.SetJson("/b", SetWith(signing));
  FakeClock clock;
  JWKSConfig config;
  config.MinRefreshInterval = 1min;
  config.MaxRefreshInterval = 1min;
  config.HTTPWorkers = 2;
  config.RegisterTimeout = 0s;  // no limit of its own: the fake clock never ends it
  const logging::Logger quiet(std::make_shared<DropLines>());
  auto manager = JWKSManager::NewJWKSManager(Context::Background(), nullptr, config,
                                             {.clock = &clock, .logger = quiet})
                     .value();
  const std::string a = server.Url("/a"), b = server.Url("/b");
  auto conn_a = Conn(a);
  ASSERT_TRUE(manager->OnConfigUpdate(Context::Background(), conn_a, nullptr));

  std::atomic<bool> stop{false};
  std::atomic<int> verified{0};
  std::atomic<int> failures{0};
  std::mutex first_failure_mu;
  std::string first_failure;
  auto fail = [&](const std::string& why) {
    if (failures.fetch_add(1) == 0) {
      std::lock_guard lock(first_failure_mu);
      first_failure = why;
    }
  };
  auto verify = [&](const jwks::CachedSet& set) {
    auto auth = Authenticator::NewAuthenticator(Context::Background(), set, conn_a,
                                                {Authenticator::WithLogger(quiet)});
    if (!auth) return fail(auth.error().Message());
    auto details = (*auth)->AuthenticateAndExtractFields(Context::Background(),
                                                         IdentityDocument(JWTDocument{&token}));
    if (!details || details->identity != "wl-1") {
      return fail(details ? details->identity : details.error().Message());
    }
    verified.fetch_add(1);
  };

  std::vector<std::thread> readers;
  for (int i = 0; i < 3; ++i) {
    readers.emplace_back([&] {
      while (!stop.load()) {
        auto set = manager->GetCachedSet(a);
        if (!set) {
          fail(set.error().Message());
          continue;
        }
        verify(*set);
      }
    });
  }
  // One reader keeps a set of /b from before its unregistration.
  auto conn_b = Conn(b);
  ASSERT_TRUE(manager->OnConfigUpdate(Context::Background(), conn_b, nullptr));
  auto held_b = manager->GetCachedSet(b).value();
  readers.emplace_back([&] {
    while (!stop.load()) verify(held_b);
  });

  // Churn: /a refreshes and gains and loses a second reference, /b is
  // registered and unregistered again and again: more than ten rounds, and
  // until /a has been refreshed during them (on a fetcher's thread).
  auto conn_a2 = Conn(a);
  int rounds = 0;
  bool updated = true;
  EXPECT_TRUE(Eventually([&] {
    manager->OnConfigEvict(conn_b);
    server.SetJson("/a", SetWith(signing));
    clock.Advance(1min);
    updated = updated && manager->OnConfigUpdate(Context::Background(), conn_a2, nullptr) &&
              manager->OnConfigUpdate(Context::Background(), conn_b, nullptr);
    manager->OnConfigEvict(conn_a2);
    ++rounds;
    return !updated || (rounds > 10 && server.Hits("/a") > 2);
  }));
  ASSERT_TRUE(updated);
  EXPECT_TRUE(Eventually([&] { return verified.load() > 100; }));
  stop.store(true);
  for (auto& t : readers) t.join();

  EXPECT_EQ(failures.load(), 0) << first_failure;
  EXPECT_GT(verified.load(), 100);
  EXPECT_EQ(manager->TestGetRefCount(a), 1);
  EXPECT_EQ(manager->TestGetRefCount(b), 1);
  CancelFunc cancel;
  EXPECT_TRUE(manager->Shutdown(Context::Background().WithTimeout(5s, &cancel)));
}

}  // namespace
}  // namespace brenvix::authenticator::jwt
