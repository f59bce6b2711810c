// One client shared by many threads: waits behind the service-token
// exchange, a token the product stops accepting, and HTTPS. Also run under
// ThreadSanitizer (scripts/tsan).
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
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
namespace fake = brenvix::httpclient::testing;

// The product's side: service tokens tok-1, tok-2, ... (valid far ahead),
// each refused once revoked; other requests answered with their path.
class Product {
 public:
  FakeResponse Serve(const RecordedRequest& r) {
    std::unique_lock lock(mu_);
    if (r.Path().ends_with("/service_token")) {
      const int n = ++exchanges_;
      if (hold_exchanges_) {
        lock.unlock();
        released_.wait();
      }
      return JsonAnswer(200, fmt::format(R"({{"bearer_token":"tok-{}","expires_at":)"
                                         R"("2100-01-01T00:00:00Z","team_name":"acme"}})",
                                         n));
    }
    const std::string auth = r.Header("Authorization");
    if (revoked_.contains(auth)) return JsonAnswer(401, R"({"message":"token revoked"})");
    ++served_;
    FakeResponse answer = JsonAnswer(200, fmt::format(R"({{"path":"{}"}})", r.Path()));
    // Every n-th answer closes its connection, so that threads connect,
    // and shake hands, again and again.
    answer.no_content_length = close_every_ > 0 && served_ % close_every_ == 0;
    return answer;
  }

  void Revoke(const std::string& token) {
    std::lock_guard lock(mu_);
    revoked_.insert("Bearer " + token);
  }
  // Exchanges hang until Release.
  void HoldExchanges() {
    std::lock_guard lock(mu_);
    hold_exchanges_ = true;
  }
  void Release() { release_.set_value(); }
  void CloseEvery(int n) {
    std::lock_guard lock(mu_);
    close_every_ = n;
  }
  int exchanges() const {
    std::lock_guard lock(mu_);
    return exchanges_;
  }

 private:
  mutable std::mutex mu_;
  int exchanges_ = 0;
  int served_ = 0;
  int close_every_ = 0;
  bool hold_exchanges_ = false;
  std::set<std::string> revoked_;
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

std::vector<ConfigOption> ApiKey(std::vector<ConfigOption> more = {}) {
  std::vector<ConfigOption> o = {WithAPIKey("key-id", "key-secret"), WithTeamName("acme")};
  o.insert(o.end(), more.begin(), more.end());
  return o;
}

CallResult Get(const APIClient& client, const brenvix::Context& ctx, const std::string& path) {
  return client.CallAPI(ctx, CallParams{.path = path, .method = "GET"});
}

// One caller's exchange hangs; the callers behind it leave at their own
// deadlines, and the one exchange still serves them all afterwards.
TEST(ClientThreadsTest, CallersBehindAHangingExchangeLeaveAtTheirDeadlines) {
  Product product;
  product.HoldExchanges();
  FakeServer server([&](const RecordedRequest& r) { return product.Serve(r); });
  brenvix::FakeClock clock;
  auto client = ClientFor(server, ApiKey({WithClock(&clock)}));

  std::atomic<bool> holder_done{false};
  CallResult held;
  std::thread holder([&] {
    held = Get(*client, brenvix::Context::Background(), "/v1/held");
    holder_done = true;
  });
  ASSERT_TRUE(brenvix::Eventually([&] { return product.exchanges() == 1; }));

  constexpr int kCallers = 15;
  std::vector<brenvix::CancelFunc> cancels(kCallers);
  std::vector<brenvix::Context> deadlines;
  for (int i = 0; i < kCallers; ++i) {
    deadlines.push_back(brenvix::Context::Background().WithTimeout(1s, &cancels[i], clock));
  }
  std::vector<CallResult> results(kCallers);
  std::atomic<int> returned{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      results[i] = Get(*client, deadlines[i], "/v1/waiting");
      ++returned;
    });
  }
  clock.Advance(1s);
  const bool all_left = brenvix::Eventually([&] { return returned == kCallers; });
  const bool exchange_still_hangs = !holder_done;
  product.Release();
  holder.join();
  for (auto& t : callers) t.join();

  ASSERT_TRUE(all_left) << returned << " of " << kCallers << " callers left";
  EXPECT_TRUE(exchange_still_hangs);
  for (const CallResult& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->Message(), "error executing the API request: context deadline exceeded");
    EXPECT_TRUE(r.error->Is(brenvix::ErrContextDeadlineExceeded()));
  }
  ASSERT_TRUE(held.ok()) << held.error->Message();
  // The exchange that hung renewed for everyone.
  EXPECT_TRUE(Get(*client, brenvix::Context::Background(), "/v1/after").ok());
  EXPECT_EQ(product.exchanges(), 1);
}

// The product stops accepting the token while threads call: each refused
// call is sent once more after a fresh exchange, and one exchange serves
// every thread.
TEST(ClientThreadsTest, ARevokedServiceTokenIsReplacedOnceForAllThreads) {
  Product product;
  FakeServer server([&](const RecordedRequest& r) { return product.Serve(r); });
  auto client = ClientFor(server, ApiKey());

  constexpr int kThreads = 16;
  constexpr int kCalls = 20;
  std::atomic<int> done{0};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string path = fmt::format("/v1/t{}/{}", t, i);
        CallResult r = Get(*client, brenvix::Context::Background(), path);
        if (!r.ok() || r.response->body != fmt::format(R"({{"path":"{}"}})", path)) ++failed;
        ++done;
      }
    });
  }
  ASSERT_TRUE(brenvix::Eventually([&] { return done >= kThreads * kCalls / 4; }));
  product.Revoke("tok-1");
  for (auto& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(product.exchanges(), 2);
}

// Many threads over HTTPS, each answer closing its connection, so that
// every call shakes hands (resuming a TLS session where it can): every call
// gets its own answer. Under ThreadSanitizer, with what libcurl and OpenSSL
// do checked too (scripts/tsan), this is the test that the transport shares
// nothing between threads unsafely; TLS sessions shared through libcurl's
// share handle show there as races inside OpenSSL.
TEST(ClientThreadsTest, ManyThreadsOverHttps) {
  const fake::PrivateCa ca = fake::MakePrivateCa();
  Product product;
  product.CloseEvery(1);
  FakeServer server([&](const RecordedRequest& r) { return product.Serve(r); }, ca.server);
  auto pool = CertPoolFromPEM(ca.ca_pem);
  ASSERT_TRUE(pool.has_value());
  auto client = ClientFor(server, ApiKey({WithTLSRootCAs(*pool)}));

  constexpr int kThreads = 48;
  constexpr int kCalls = 6;
  std::atomic<int> good{0};
  std::mutex mu;
  std::vector<std::string> failures;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        const std::string path = fmt::format("/v1/t{}/{}", t, i);
        CallResult r = Get(*client, brenvix::Context::Background(), path);
        if (r.ok() && r.response->body == fmt::format(R"({{"path":"{}"}})", path)) {
          ++good;
        } else {
          std::lock_guard lock(mu);
          failures.push_back(r.ok() ? r.response->body : r.error->Message());
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kCalls) << (failures.empty() ? "" : failures.front());
  EXPECT_EQ(product.exchanges(), 1);
}

}  // namespace
}  // namespace xrm
