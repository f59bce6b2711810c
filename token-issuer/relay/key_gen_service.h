// The RSA key pool: generator tasks make RSA-2048 pairs ahead of demand and
// put them into a bounded queue; a fetch takes one ready pair out, waiting
// at most 3 s. No request ever generates a key itself.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <random>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/relay/rsa_key_pair.h"

namespace brenvix::relay {

// Takes one pair out of a pool; the pair then belongs to the caller.
using KeyPoolFetcher = std::function<Result<std::unique_ptr<RSAKeyPair>>(const Context&)>;

// The wait between failed generations: 100 ms growing by 1.5 up to 1 s,
// each wait drawn from the interval +-50 %; it never gives up.
class KeyGenBackoff {
 public:
  KeyGenBackoff();
  Duration Next();
  void Reset();

 private:
  Duration interval_;
  std::mt19937_64 rng_;
};
KeyGenBackoff newKeyGenBackoff();

// Seams for tests; the defaults serve production.
struct KeyGenOptions {
  Clock* clock = nullptr;  // fetch deadlines and back-off waits
  std::function<Result<std::unique_ptr<RSAKeyPair>>()> generate;  // default generateKeyPair
};

class KeyGenService {
 public:
  using Options = KeyGenOptions;

  KeyGenService(std::int64_t num_workers, std::int64_t buffer_size, Options options);
  ~KeyGenService();
  KeyGenService(const KeyGenService&) = delete;
  KeyGenService& operator=(const KeyGenService&) = delete;

  // Runs the generator tasks until ctx ends, then closes the queue; the
  // result is ctx's error.
  Status Run(const Context& ctx);
  // The fetch function of this pool; it must not outlive the service.
  KeyPoolFetcher Pool();

  std::int64_t numWorkers() const { return num_workers_; }
  std::int64_t bufferSize() const { return capacity_; }
  // Pairs waiting in the queue.
  std::size_t Queued() const;

 private:
  void generateKeys(const Context& ctx, std::int64_t worker);
  Result<std::unique_ptr<RSAKeyPair>> Fetch(const Context& ctx);
  // Waits for room or the end of ctx; false (pair dropped) when ctx ended.
  bool Put(const Context& ctx, std::unique_ptr<RSAKeyPair> pair);
  void Close();

  const std::int64_t num_workers_;
  const std::int64_t capacity_;
  Clock* clock_;
  std::function<Result<std::unique_ptr<RSAKeyPair>>()> generate_;

  mutable std::mutex mu_;
  std::condition_variable not_full_;
  std::condition_variable not_empty_;
  std::deque<std::unique_ptr<RSAKeyPair>> keys_;
  bool closed_ = false;
};

// Values below 1 are raised to 1, each on its own.
std::unique_ptr<KeyGenService> NewRSAKeyGenService(std::int64_t num_workers,
                                                   std::int64_t buffer_size,
                                                   KeyGenService::Options options = {});

}  // namespace brenvix::relay
