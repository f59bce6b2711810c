/*
 * Exercises the key cache with a fake clock and a fake pool whose draws can be delayed, held or
 * made to fail. Draws hand out copies of a few pregenerated keys in turn, so a key's modulus tells
 * which draw it came from and the draw count shows whether the cache went to the pool. The tests
 * cover shared fills, cancellation and destruction during a fill, and then rotation and eviction
 * at exact times.
 */
#include "token-issuer/relay/shared_key_cache.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <thread>

#include "platform/core/testing/eventually.h"
#include "platform/jose/jwe.h"

namespace brenvix::relay {
namespace {

using namespace std::chrono_literals;

// A pool over a few real keys made once: each draw hands out a copy of the
// next one, so draws are counted and told apart by their modulus.
class FakePool {
 public:
  static void Prepare() {
    // The keys are static and shared by all pools in the process, so a second call adds none.
    if (!keys().empty()) return;
    for (int i = 0; i < 3; ++i) keys().push_back(std::move(*generateKeyPair()));
  }
  KeyPoolFetcher Fetcher() {
    return [this](const Context& ctx) -> Result<std::unique_ptr<RSAKeyPair>> {
      draws++;
      if (delay > Duration::zero()) std::this_thread::sleep_for(delay);
      // Polls, so that it notices both hold being cleared by the test and the context ending.
      while (hold && ctx.WaitFor(5ms)) {
      }
      // If hold is still set here, the loop above ended because of the context, not because the
      // test released it.
      if (hold) ended_by_cancel = true;
      if (fail) return Fail(Error::Wrap("fetching RSA key pair", ErrContextDeadlineExceeded()));
      if (ctx.Done()) return Fail(Error::Wrap("fetching RSA key pair", *ctx.Err()));
      // Successful draws cycle through keys 0, 1, 2 and 0 again. A failed draw counts in draws but
      // does not advance next.
      return keys()[next++ % keys().size()]->Clone();
    };
  }
  static std::string Modulus(int i) { return keys()[i]->RawPublicKey.GetN(); }

  std::atomic<int> draws{0};
  std::atomic<int> next{0};
  std::atomic<bool> fail{false};
  std::atomic<bool> hold{false};  // the draw waits for its context to end
  std::atomic<bool> ended_by_cancel{false};
  Duration delay{0};

 private:
  static std::vector<std::unique_ptr<RSAKeyPair>>& keys() {
    static std::vector<std::unique_ptr<RSAKeyPair>> k;
    return k;
  }
};

class SharedKeyCacheTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { FakePool::Prepare(); }
  FakeClock clock_;
  FakePool pool_;
  // Declared last and so destroyed first: its destructor joins the fill threads while the pool and
  // clock they use still exist.
  std::unique_ptr<SharedKeyCache> cache_ = NewSharedKeyCache(pool_.Fetcher(), {.clock = &clock_});
};

TEST_F(SharedKeyCacheTest, ConcurrentFirstGetsShareOneDrawAndGetOwnCopies) {
  // Keeps the first draw running long enough for the other callers to join it.
  pool_.delay = 50ms;
  std::vector<std::unique_ptr<RSAKeyPair>> got(8);
  {
    // The threads are joined at the end of this block, before got is read; each one writes to its
    // own slot.
    std::vector<std::jthread> callers;
    for (auto& slot : got) {
      callers.emplace_back([&] {
        auto r = cache_->Get(Context::Background(), "https://a.example");
        if (r) slot = std::move(*r);
      });
    }
  }
  EXPECT_EQ(pool_.draws, 1);
  for (auto& p : got) {
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->RawPublicKey.GetN(), FakePool::Modulus(0));
  }
  // Each copy is its own: disposing one leaves the others able to decrypt.
  auto jwe = jose::EncryptJwe("v", got[0]->PrivateJWK, jose::KeyManagement::kRsaOaep256);
  got[0]->Dispose();
  jose::JweDecryptOptions opts{{jose::KeyManagement::kRsaOaep256}, {}};
  EXPECT_TRUE(jose::DecryptJwe(*jwe, got[1]->PrivateJWK, opts));
}

TEST_F(SharedKeyCacheTest, FailedFillStoresNothingAndNextGetTriesAgain) {
  pool_.fail = true;
  auto r = cache_->Get(Context::Background(), "https://a.example");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "shared key cache: filling scope \"https://a.example\": fetching RSA key pair: "
            "context deadline exceeded");
  EXPECT_FALSE(cache_->Has("https://a.example"));
  pool_.fail = false;
  EXPECT_TRUE(cache_->Get(Context::Background(), "https://a.example"));
  // The failed draw counts too: one failure and one success.
  EXPECT_EQ(pool_.draws, 2);
}

TEST_F(SharedKeyCacheTest, CancelledWaiterLeavesTheFillToFinish) {
  pool_.hold = true;  // the fill runs until the waiter has given up
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  std::jthread canceller([&] {
    // Cancels once the draw has begun, so the waiter gives up during a fill that is really
    // running.
    brenvix::Eventually([&] { return pool_.draws != 0; });
    cancel();
  });
  auto r = cache_->Get(ctx, "s");
  // Lets the held draw return. Its context comes from the cache, not from ctx, so the cancellation
  // above did not end it.
  pool_.hold = false;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "shared key cache: waiting to fill scope \"s\": context canceled");
  EXPECT_TRUE(brenvix::Eventually([&] { return cache_->Has("s"); }));
  EXPECT_TRUE(cache_->Has("s"));
  EXPECT_TRUE(cache_->Get(Context::Background(), "s"));
  // The last Get was served by the fill its first caller had abandoned.
  EXPECT_EQ(pool_.draws, 1);
}

TEST_F(SharedKeyCacheTest, DestroyingTheCacheCancelsAndWaitsForARunningFill) {
  pool_.hold = true;
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  cancel();  // the waiter gives up at once; the fill runs on
  ASSERT_FALSE(cache_->Get(ctx, "s"));
  // The draw starts on a worker thread, so Get may have returned before it is counted.
  EXPECT_TRUE(brenvix::Eventually([&] { return pool_.draws != 0; }));
  ASSERT_EQ(pool_.draws, 1);
  // Returns after the fill thread has been joined, so the flag below has its final value.
  cache_.reset();
  EXPECT_TRUE(pool_.ended_by_cancel);
}

TEST_F(SharedKeyCacheTest, ScopesAreExactTexts) {
  auto a = cache_->Get(Context::Background(), "https://a.example");
  // The trailing slash makes this another scope with its own draw, although both addresses name
  // the same host.
  auto b = cache_->Get(Context::Background(), "https://a.example/");
  ASSERT_TRUE(a && b);
  EXPECT_NE((*a)->RawPublicKey.GetN(), (*b)->RawPublicKey.GetN());
  EXPECT_EQ(pool_.draws, 2);
}

TEST_F(SharedKeyCacheTest, InUseScopesRotateAndIdleOnesAreEvicted) {
  auto first = cache_->Get(Context::Background(), "s");  // used at T
  ASSERT_TRUE(first);
  auto jwe = jose::EncryptJwe("kept", (*first)->PrivateJWK, jose::KeyManagement::kRsaOaep256);

  clock_.Advance(45s);
  cache_->Sweep(Context::Background());                   // T+45: rotated
  auto second = cache_->Get(Context::Background(), "s");  // used at T+45
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)->RawPublicKey.GetN(), FakePool::Modulus(1));
  // A clone from before the rotation still decrypts.
  jose::JweDecryptOptions opts{{jose::KeyManagement::kRsaOaep256}, {}};
  EXPECT_TRUE(jose::DecryptJwe(*jwe, (*first)->PrivateJWK, opts));

  // The last use was at T+45 and it is now T+345. This sweep makes the third draw but keeps the
  // old stamp, which is why one more nanosecond is enough for eviction. Has does not count as a
  // use.
  clock_.Advance(300s);  // exactly 300 s idle: still rotated
  cache_->Sweep(Context::Background());
  EXPECT_TRUE(cache_->Has("s"));
  EXPECT_EQ(pool_.draws, 3);
  clock_.Advance(1ns);
  cache_->Sweep(Context::Background());
  EXPECT_FALSE(cache_->Has("s"));
  EXPECT_EQ(pool_.draws, 3);
}

TEST_F(SharedKeyCacheTest, FailedRotationKeepsTheMasterUntilIdle) {
  ASSERT_TRUE(cache_->Get(Context::Background(), "s"));
  pool_.fail = true;
  clock_.Advance(45s);
  cache_->Sweep(Context::Background());
  auto still = cache_->Get(Context::Background(), "s");
  ASSERT_TRUE(still);
  // Still the first key: the sweep's draw failed and the master was left in place.
  EXPECT_EQ((*still)->RawPublicKey.GetN(), FakePool::Modulus(0));
  // The Get above renewed the stamp, so idleness counts from there. Eviction needs no draw and
  // works while the pool is failing.
  clock_.Advance(301s);
  cache_->Sweep(Context::Background());
  EXPECT_FALSE(cache_->Has("s"));
}

TEST_F(SharedKeyCacheTest, RunSweepsEveryPeriodUntilItsContextEnds) {
  ASSERT_TRUE(cache_->Get(Context::Background(), "s"));
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  Status result;
  std::jthread runner([&] { result = cache_->Run(ctx); });
  // Waits until Run is asleep on the fake clock; advancing earlier would leave its timer with a
  // full period still to go.
  EXPECT_TRUE(brenvix::Eventually([&] { return clock_.PendingTimers() != 0; }));
  clock_.Advance(45s);
  EXPECT_TRUE(brenvix::Eventually([&] { return pool_.draws >= 2; }));
  // One draw from the Get and one from a single sweep.
  EXPECT_EQ(pool_.draws, 2);
  cancel();
  // result is written by the runner thread, so it may be read after the join and not before.
  runner.join();
  ASSERT_FALSE(result);
  EXPECT_TRUE(result.error().Is(ErrContextCanceled()));
}

}  // namespace
}  // namespace brenvix::relay
