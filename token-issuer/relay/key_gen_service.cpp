/*
 * Keeps a bounded queue of ready RSA pairs filled from worker threads and hands them out one at a
 * time. Run starts the workers and blocks until ctx ends; each worker generates a pair and then
 * waits in Put for room, so one finished pair per worker can exist beyond the queue. Fetch takes
 * from the front and wakes a waiting worker. Both sides share keys_ and closed_ under mu_, while
 * not_full_ and not_empty_ carry the wake-ups.
 */
#include "token-issuer/relay/key_gen_service.h"

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

#include "logattr/logattr.h"
#include "platform/logging/logger.h"
#include "token-issuer/relay/wait.h"

namespace brenvix::relay {
namespace {

using namespace std::chrono_literals;

constexpr Duration kInitialInterval = 100ms;
constexpr Duration kMaxInterval = 1s;
constexpr double kMultiplier = 1.5;
constexpr double kRandomization = 0.5;
constexpr Duration kFetchTimeout = 3s;

}  // namespace

KeyGenBackoff::KeyGenBackoff() : interval_(kInitialInterval), rng_(std::random_device{}()) {}

// The draw uses the interval as it stood before this call's growth: the first wait is 50 to 150
// ms, the second 75 to 225 ms around 150 ms. The seventh call reaches the 1 s cap, which bounds
// the interval and not the wait, so a wait can be as long as 1.5 s.
Duration KeyGenBackoff::Next() {
  const double base = static_cast<double>(interval_.count());
  std::uniform_real_distribution<double> draw(base * (1 - kRandomization),
                                              base * (1 + kRandomization));
  const Duration wait(static_cast<Duration::rep>(draw(rng_)));
  interval_ = std::min<Duration>(
      kMaxInterval, Duration(static_cast<Duration::rep>(base * kMultiplier)));
  return wait;
}

void KeyGenBackoff::Reset() { interval_ = kInitialInterval; }

KeyGenBackoff newKeyGenBackoff() { return KeyGenBackoff(); }

KeyGenService::KeyGenService(std::int64_t num_workers, std::int64_t buffer_size, Options options)
    : num_workers_(std::max<std::int64_t>(1, num_workers)),
      capacity_(std::max<std::int64_t>(1, buffer_size)),
      clock_(options.clock ? options.clock : &SystemClock()),
      generate_(options.generate ? std::move(options.generate) : [] { return generateKeyPair(); }) {}

KeyGenService::~KeyGenService() = default;

std::unique_ptr<KeyGenService> NewRSAKeyGenService(std::int64_t num_workers,
                                                   std::int64_t buffer_size,
                                                   KeyGenService::Options options) {
  auto svc = std::make_unique<KeyGenService>(num_workers, buffer_size, std::move(options));
  logging::GetLogger().Debug("creating key gen service",
                             {logattr::Int32("numWorkers", static_cast<std::int32_t>(svc->numWorkers())),
                              logattr::Int32("bufferSize", static_cast<std::int32_t>(svc->bufferSize()))});
  return svc;
}

std::size_t KeyGenService::Queued() const {
  std::lock_guard l(mu_);
  return keys_.size();
}

Status KeyGenService::Run(const Context& ctx) {
  {
    // Leaving this scope joins the workers, so Close runs after the last Put. Closing earlier
    // would let a fetch report the service as stopped while a pair could still arrive.
    std::vector<std::jthread> workers;
    workers.reserve(static_cast<std::size_t>(num_workers_));
    for (std::int64_t i = 0; i < num_workers_; ++i) {
      workers.emplace_back([this, ctx, i] { generateKeys(ctx, i); });
    }
  }  // the workers return only once ctx has ended
  Close();
  return Fail(ctx.Err().value_or(ErrContextCanceled()));
}

void KeyGenService::generateKeys(const Context& ctx, std::int64_t worker) {
  KeyGenBackoff backoff = newKeyGenBackoff();
  while (!ctx.Done()) {
    Result<std::unique_ptr<RSAKeyPair>> pair = Fail(Error("no key pair"));
    try {
      pair = generate_();
    } catch (const std::exception& e) {
      pair = Failf("key generation failed: {}", e.what());
    }
    // A successful result that holds a null pointer counts as a failure too, so no null pair
    // enters the queue.
    if (!pair || !*pair) {
      const Error err = pair ? Error("no key pair") : pair.error();
      const Duration wait = backoff.Next();
      logging::GetLogger().Error(
          "failed to generate RSA key pair, backing off",
          {logattr::Error(err), {"wait", wait}, logattr::Int32("worker", static_cast<std::int32_t>(worker))});
      if (!SleepCtx(ctx, *clock_, wait)) return;
      continue;
    }
    // The next failure starts again from the 100 ms interval.
    backoff.Reset();
    if (!Put(ctx, std::move(*pair))) return;
  }
}

bool KeyGenService::Put(const Context& ctx, std::unique_ptr<RSAKeyPair> pair) {
  std::unique_lock lock(mu_);
  // The ctx test is part of the condition so that a free place is not filled once ctx has ended.
  const bool room = WaitUntil(lock, not_full_, ctx, [&] {
    return static_cast<std::int64_t>(keys_.size()) < capacity_ && !ctx.Done();
  });
  if (!room) return false;  // the pair is disposed as it goes
  keys_.push_back(std::move(pair));
  lock.unlock();
  not_empty_.notify_one();
  return true;
}

void KeyGenService::Close() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
  }
  // Closing concerns all waiting fetches, whereas a new pair can serve just one, hence notify_all
  // here and notify_one in Put.
  not_empty_.notify_all();
}

KeyPoolFetcher KeyGenService::Pool() {
  return [this](const Context& ctx) { return Fetch(ctx); };
}

Result<std::unique_ptr<RSAKeyPair>> KeyGenService::Fetch(const Context& ctx) {
  // Checked before the queue is looked at, so an ended context takes no pair.
  if (auto err = ctx.Err()) return Fail(Error::Wrap("fetching RSA key pair", *err));
  CancelFunc cancel;
  Context dctx = ctx.WithTimeout(kFetchTimeout, &cancel, *clock_);
  // Cancels the timeout on every return path. It is declared before the lock and so destroyed
  // after it: the cancel runs with mu_ released.
  struct Release {
    CancelFunc& f;
    ~Release() { f(); }
  } release{cancel};

  std::unique_lock lock(mu_);
  WaitUntil(lock, not_empty_, dctx, [&] { return !keys_.empty() || closed_; });
  // The queue decides, not the outcome of the wait: a pair that arrived right at the deadline is
  // still handed out, and pairs left after Close are served before the stopped error appears.
  if (!keys_.empty()) {
    std::unique_ptr<RSAKeyPair> pair = std::move(keys_.front());
    keys_.pop_front();
    lock.unlock();
    not_full_.notify_one();
    return pair;
  }
  if (closed_) return Failf("RSA key generation service stopped");
  return Fail(Error::Wrap("fetching RSA key pair", dctx.Err().value_or(ErrContextDeadlineExceeded())));
}

}  // namespace brenvix::relay
