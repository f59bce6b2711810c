// An auto-refreshing cache of JSON Web Key sets fetched from URLs.
//
// Each registered URL is fetched at once and then again when the caching
// headers of its last answer say so (see refresh.h), by a fixed number of
// fetch workers. Readers get the latest good set without waiting and
// without a lock; a failed fetch (or a set the cache's check refuses) keeps
// the last good set and goes to the error sink. Every fetch has a time
// limit, so a server that never answers cannot hold a worker. A set is read
// key by key (jose::ParseJwkSet): keys that cannot be read are left out and
// named in one trace line per fetch. Log and error texts show a URL through
// httpclient::RedactUrl.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/httpclient/httpclient.h"
#include "platform/jose/jwk.h"

namespace brenvix::jwks {

// Compare with Error::Is.
const Error& ErrAlreadyRegistered();  // "url is already registered"
const Error& ErrNotRegistered();      // "url is not registered"
const Error& ErrClosed();             // "key-set cache is shut down"

inline constexpr Duration kDefaultMinInterval = std::chrono::minutes(15);
inline constexpr Duration kDefaultMaxInterval = std::chrono::hours(24 * 30);
inline constexpr Duration kDefaultFetchTimeout = std::chrono::seconds(30);
// The largest key-set answer read, whatever client fetches it: a key set is
// kilobytes, and each fetch worker holds at most this much of an answer, so
// the memory of all fetches is bounded by the worker count.
inline constexpr std::size_t kMaxBodyBytes = std::size_t{1} << 20;
// The shortest time between two fetches of one URL: a shorter configured
// interval (or caching header) would fetch in a busy loop.
inline constexpr Duration kMinFetchInterval = std::chrono::seconds(1);

// A background fetch failure, and one line of what the cache does.
using ErrorSink = std::function<void(const Context& ctx, const Error& err)>;
using TraceSink = std::function<void(const Context& ctx, std::string_view text)>;
// Whether a fetched set can serve its users.
using SetCheck = std::function<Status(const jose::JwkSet& set)>;

struct CacheOptions {
  // Fetches running at once; below 1 counts as 1.
  int workers = 1;
  ErrorSink error_sink;  // empty: failures are dropped
  TraceSink trace_sink;  // empty: no trace
  // A fetched set this refuses is a failed fetch ("failed to use key set
  // from <url>: " and the reason): the last good set stays, and a URL not
  // yet fetched stays not ready. Empty: every set that parses is taken.
  SetCheck accept;
  // Schedules refreshes and reads "now" for Expires; nullptr: the system clock.
  Clock* clock = nullptr;
  // Time limit of one fetch, redirects included (wall time); zero or less
  // means the default.
  Duration fetch_timeout = kDefaultFetchTimeout;
};

struct RegisterOptions {
  // Zero or less: the defaults above; below kMinFetchInterval: that.
  Duration min_interval{0};
  Duration max_interval{0};
  // nullptr: the cache's client.
  std::shared_ptr<const httpclient::Client> client;
  // Return only after the first successful fetch (or fail when the context
  // ends first; the URL then stays registered). Inside a NoBlockingScope
  // (platform/core/blocking.h) the registration then fails at once with
  // ErrWouldBlock and registers nothing.
  bool wait_ready = false;
};

// The live key set of one registration. Copies share it; any number of
// threads may read it.
class CachedSet {
 public:
  const std::string& Url() const;
  // The latest set fetched; nullptr before the first successful fetch.
  std::shared_ptr<const jose::JwkSet> Current() const;
  // The latest set, waiting for the first successful fetch if need be.
  // Fails with the context's error, or ErrNotRegistered when the
  // registration ends while waiting; inside a NoBlockingScope at once with
  // ErrWouldBlock (platform/core/blocking.h).
  Result<std::shared_ptr<const jose::JwkSet>> Wait(const Context& ctx) const;
  // False once the URL has been unregistered (or the cache shut down): the
  // set is no longer refreshed.
  bool Registered() const;

  struct State;

 private:
  friend class Cache;
  explicit CachedSet(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

class Cache {
 public:
  // The cache's workers run until `ctx` ends or Shutdown. `client` is used
  // for URLs registered without one; nullptr makes a default client.
  static Result<std::shared_ptr<Cache>> New(const Context& ctx,
                                            std::shared_ptr<const httpclient::Client> client,
                                            CacheOptions options = {});
  // Shuts down and waits for the workers.
  ~Cache();
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // Registers an absolute http(s) URL and queues its first fetch. A URL
  // already registered fails with ErrAlreadyRegistered and changes nothing.
  Status Register(const Context& ctx, std::string_view url, RegisterOptions options = {});
  // Waits until the URL's first successful fetch (as CachedSet::Wait).
  Status Ready(const Context& ctx, std::string_view url) const;
  // The live set of a registered URL, handed out at once (also before the
  // first fetch has succeeded).
  Result<CachedSet> GetCachedSet(std::string_view url) const;
  // Stops the URL's fetches (one in progress is cut off).
  Status Unregister(const Context& ctx, std::string_view url);
  bool IsRegistered(std::string_view url) const;
  // When the URL is fetched next; nullopt while a fetch is queued or runs.
  Result<std::optional<TimePoint>> NextFetch(std::string_view url) const;

  // Stops every fetch and waits for the workers within `ctx`; fails with the
  // context's error when they do not end in time. Later calls of the other
  // operations fail with ErrClosed.
  Status Shutdown(const Context& ctx);

  struct Impl;

 private:
  explicit Cache(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace brenvix::jwks
