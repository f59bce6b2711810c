// One master RSA key pair per product address, handed out only as private
// clones. All reveals towards one address within one rotation period send
// the same public key, while every caller owns a copy it disposes when done.
// A sweep every 45 s rotates the masters of the scopes used within the last
// 300 s and evicts the others.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "token-issuer/relay/key_gen_service.h"
#include "token-issuer/relay/rsa_key_pair.h"

namespace brenvix::relay {

// The product address of a secret target, compared as exact text.
using KeyScope = std::string;

// A private clone of the scope's key pair; the caller disposes it.
using KeyFetcher =
    std::function<Result<std::unique_ptr<RSAKeyPair>>(const Context&, const KeyScope&)>;

// Seams for tests; production passes none.
struct SharedKeyCacheOptions {
  Clock* clock = nullptr;  // lastUsed stamps, idle checks and the sweep ticker
};

class SharedKeyCache {
 public:
  using Options = SharedKeyCacheOptions;

  explicit SharedKeyCache(KeyPoolFetcher draw, Options options = {});
  ~SharedKeyCache();
  SharedKeyCache(const SharedKeyCache&) = delete;
  SharedKeyCache& operator=(const SharedKeyCache&) = delete;

  // A clone of the scope's master, filling the scope first when it has none.
  Result<std::unique_ptr<RSAKeyPair>> Get(const Context& ctx, const KeyScope& scope);
  // Get bound to this cache; it must not outlive the cache.
  KeyFetcher Fetcher();

  // The sweep loop; returns ctx's error when ctx ends.
  Status Run(const Context& ctx);
  // One step of the loop: rotate the scopes in use, evict the idle ones.
  void Sweep(const Context& ctx);
  // Whether the scope holds a master (tests and diagnostics).
  bool Has(const KeyScope& scope) const;

  static constexpr Duration kSweepPeriod = std::chrono::seconds(45);
  static constexpr Duration kIdleAfter = std::chrono::seconds(300);
  static constexpr Duration kFillTimeout = std::chrono::seconds(10);

 private:
  struct State;

  std::shared_ptr<State> state_;
};

std::unique_ptr<SharedKeyCache> NewSharedKeyCache(KeyPoolFetcher draw,
                                                  SharedKeyCache::Options options = {});

}  // namespace brenvix::relay
