/*
 * Exercises the key pool and its back-off with cheap fake pairs, so no test waits for real key
 * generation. RunningPool drives Run on a second thread, and the tests watch Queued or the fake
 * clock's pending timers to know when the workers have reached a given state. Where time matters a
 * FakeClock is advanced by hand. Each RunningPool is declared after its service, so it stops and
 * joins before the service is destroyed.
 */
#include "token-issuer/relay/key_gen_service.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "platform/core/testing/eventually.h"

namespace brenvix::relay {
namespace {

using namespace std::chrono_literals;

// A cheap stand-in pair: the pool's logic does not depend on the key.
Result<std::unique_ptr<RSAKeyPair>> FakePair() {
  xrm::RawJSONWebKey raw;
  raw.SetN("fake");
  return std::make_unique<RSAKeyPair>(std::move(raw), jose::Jwk());
}

// Runs the pool in its own thread until stopped.
class RunningPool {
 public:
  explicit RunningPool(KeyGenService& svc) : ctx_(Context::Background().WithCancel(&cancel_)) {
    thread_ = std::jthread([this, &svc] { result_ = svc.Run(ctx_); });
  }
  ~RunningPool() { Stop(); }
  // May be called again, as the destructor does after an explicit Stop; the joinable test skips
  // the second join.
  void Stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }
  // Written by the pool's thread, so read it only after Stop has joined that thread.
  const Status& result() const { return result_; }

 private:
  // The order of these members matters: WithCancel fills cancel_ while ctx_ is being built, so
  // cancel_ must already exist, and thread_ comes last because its thread uses ctx_ and result_.
  CancelFunc cancel_;
  Context ctx_;
  Status result_;
  std::jthread thread_;
};

TEST(KeyGenService, SizesBelowOneAreRaisedToOne) {
  auto svc = NewRSAKeyGenService(0, -5, {.generate = FakePair});
  EXPECT_EQ(svc->numWorkers(), 1);
  EXPECT_EQ(svc->bufferSize(), 1);
  RunningPool run(*svc);
  ASSERT_TRUE(Eventually([&] { return svc->Queued() == 1; }));
  // Gives the worker time to push a second pair if the capacity were not respected.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(svc->Queued(), 1u);  // full: the worker waits with one finished pair
}

TEST(KeyGenService, FetchTimesOutAfterThreeSecondsOnItsClock) {
  FakeClock clock;
  auto svc = NewRSAKeyGenService(1, 1, {.clock = &clock, .generate = [&]() -> Result<std::unique_ptr<RSAKeyPair>> {
    return Failf("no entropy today");
  }});
  RunningPool run(*svc);
  Result<std::unique_ptr<RSAKeyPair>> got = Fail(Error("unset"));
  std::jthread fetcher([&] { got = svc->Pool()(Context::Background()); });
  // Advancing before the fetch has set its deadline would put that deadline 3 s after the new
  // time, and the join below would hang.
  ASSERT_TRUE(Eventually([&] { return clock.PendingTimers() >= 2; }));  // fetch deadline + back-off
  clock.Advance(3s);
  fetcher.join();
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "fetching RSA key pair: context deadline exceeded");
  EXPECT_TRUE(got.error().Is(ErrContextDeadlineExceeded()));
  run.Stop();
}

TEST(KeyGenService, EndedContextFailsAtOnceEvenWithPairsQueued) {
  auto svc = NewRSAKeyGenService(1, 2, {.generate = FakePair});
  RunningPool run(*svc);
  ASSERT_TRUE(Eventually([&] { return svc->Queued() == 2; }));
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  cancel();
  auto got = svc->Pool()(ctx);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "fetching RSA key pair: context canceled");
  // The refused fetch took nothing out of the queue.
  EXPECT_EQ(svc->Queued(), 2u);
}

TEST(KeyGenService, AfterRunEndsQueuedPairsAreServedThenStopped) {
  auto svc = NewRSAKeyGenService(2, 3, {.generate = FakePair});
  RunningPool run(*svc);
  ASSERT_TRUE(Eventually([&] { return svc->Queued() == 3; }));
  // Each of the two workers may hold a finished pair that finds no room; Stop makes Put drop it,
  // so exactly three pairs remain and the fourth fetch fails.
  run.Stop();
  ASSERT_FALSE(run.result());
  EXPECT_TRUE(run.result().error().Is(ErrContextCanceled()));
  auto fetch = svc->Pool();
  for (int i = 0; i < 3; ++i) {
    auto got = fetch(Context::Background());
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ((*got)->RawPublicKey.GetN(), "fake");
  }
  auto got = fetch(Context::Background());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "RSA key generation service stopped");
}

TEST(KeyGenService, EveryTakenPairIsReplacedAndHandedToOneTaker) {
  std::atomic<int> made{0};
  auto svc = NewRSAKeyGenService(3, 2, {.generate = [&]() -> Result<std::unique_ptr<RSAKeyPair>> {
    xrm::RawJSONWebKey raw;
    // Every pair gets its own number, so a number seen twice would mean one pair went to two
    // takers. The counter is atomic because three workers share it.
    raw.SetN(std::to_string(made++));
    return std::make_unique<RSAKeyPair>(std::move(raw), jose::Jwk());
  }});
  RunningPool run(*svc);
  std::vector<std::string> seen(40);
  std::vector<std::jthread> takers;
  for (int t = 0; t < 4; ++t) {
    takers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        auto got = svc->Pool()(Context::Background());
        // Four takers with ten fetches each fill 40 separate slots, for example taker 2 writes 20
        // to 29, so no lock is needed.
        seen[t * 10 + i] = got ? (*got)->RawPublicKey.GetN() : "error";
      }
    });
  }
  // Joins the takers before their slots are read.
  takers.clear();
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end());
  // A lone failed fetch leaves no duplicate, so it needs its own check.
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "error"), 0);
}

TEST(KeyGenService, FailedGenerationBacksOffAndRetries) {
  FakeClock clock;
  std::atomic<int> calls{0};
  auto svc = NewRSAKeyGenService(1, 1, {.clock = &clock, .generate = [&]() -> Result<std::unique_ptr<RSAKeyPair>> {
    if (calls++ < 2) return Failf("transient");
    return FakePair();
  }});
  RunningPool run(*svc);
  // The first failure has happened and its back-off is pending, so the queue must still be empty.
  ASSERT_TRUE(Eventually([&] { return calls == 1 && clock.PendingTimers() == 1; }));
  EXPECT_EQ(svc->Queued(), 0u);
  // A back-off the worker starts while an Advance is still firing timers may
  // end within that same Advance, so the steps between are not observable.
  ASSERT_TRUE(Eventually([&] {
    // One second outlasts either wait, at most 150 ms and then 225 ms. The step is repeated
    // because an advance made before the second back-off is set does not count towards it.
    clock.Advance(1s);
    return svc->Queued() == 1;
  }));
  EXPECT_GE(calls, 3);  // two failures, then the queued pair (the next may be under way)
}

TEST(KeyGenBackoff, GrowsToOneSecondAndResets) {
  KeyGenBackoff b = newKeyGenBackoff();
  Duration first = b.Next();
  EXPECT_GE(first, 50ms);
  EXPECT_LE(first, 150ms);
  // Six calls already bring the interval to its cap, so the waits that follow spread around 1 s.
  for (int i = 0; i < 20; ++i) b.Next();
  for (int i = 0; i < 50; ++i) {
    Duration w = b.Next();
    EXPECT_GE(w, 500ms);
    EXPECT_LE(w, 1500ms);
  }
  b.Reset();
  // Without the reset this wait would be at least 500 ms.
  EXPECT_LE(b.Next(), 150ms);
}

}  // namespace
}  // namespace brenvix::relay
