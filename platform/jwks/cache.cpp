/*
 * Keeps key sets fetched over HTTP up to date in the background. Each registered URL has a shared
 * State that travels in a loop: it is queued, a worker fetches, parses and stores its set, and a
 * timer queues it again. Readers take the stored set from that State through a CachedSet and wait
 * only while no set has arrived yet. Impl::mu guards the map, the queue and the scheduling fields,
 * while State::m and its cv serve those waiting for readiness. Shutdown cancels the fetches,
 * closes the cache and then joins the workers.
 */
#include "platform/jwks/cache.h"

#include <fmt/ranges.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/core/blocking.h"
#include "platform/core/duration.h"
#include "platform/core/saturating.h"
#include "platform/jwks/refresh.h"
#include "platform/sync/read_mostly.h"

namespace brenvix::jwks {

// The sentinels are function-local statics, built on first call, so code running during static
// initialization can use them too.
const Error& ErrAlreadyRegistered() {
  static const Error e("url is already registered");
  return e;
}
const Error& ErrNotRegistered() {
  static const Error e("url is not registered");
  return e;
}
const Error& ErrClosed() {
  static const Error e("key-set cache is shut down");
  return e;
}

// Shared by the URL map, the queue and the CachedSet handles, so it outlives its registration for
// as long as a handle or a running fetch holds it.
struct CachedSet::State {
  std::string url;
  std::string shown;  // the URL as log lines and errors write it
  Duration min_interval{};
  Duration max_interval{};
  std::shared_ptr<const httpclient::Client> client;
  // Ends when the URL is unregistered or the cache stops, cutting off a
  // fetch in progress.
  Context ctx = Context::Background();
  CancelFunc cancel;

  sync::ReadMostly<jose::JwkSet> set;
  // Atomic because it is read without a lock. It goes from true to false once and never back:
  // registering the same URL again makes a new State.
  std::atomic<bool> registered{true};

  // Readiness: the first successful fetch, or the end of the registration.
  mutable std::mutex m;
  mutable std::condition_variable cv;
  // Guarded by `m` and never reset, so a later failed fetch does not make the URL unready.
  bool ready = false;

  // Scheduling, guarded by Cache::Impl::mu.
  std::shared_ptr<Timer> timer;
  // True only while the State sits in the queue; the worker that takes it clears this before
  // fetching.
  bool queued = false;
  std::optional<TimePoint> next_fetch;
};

namespace {

using State = CachedSet::State;

// "<sentinel>: <url>", with the sentinel found by Error::Is.
Error UrlError(const Error& sentinel, std::string_view url) {
  return Error::Make(fmt::format("{}: {}", sentinel.Message(), httpclient::RedactUrl(url)),
                     {sentinel});
}

// Waits on `cv` until `pred` holds or `ctx` ends; returns `pred()`.
template <typename Pred>
bool WaitUntil(const Context& ctx, std::mutex& m, std::condition_variable& cv, Pred pred) {
  // Subscribed before locking: an ended context runs the callback at once.
  Context::Subscription sub = ctx.OnDone([&] {
    { std::lock_guard g(m); }
    // Locking and releasing `m` first means the waiter has either not tested ctx.Done() yet or is
    // already asleep. Without that step this notify could fall between its test and its sleep and
    // be lost.
    cv.notify_all();
  });
  // Declared after `sub`, so on return the mutex is released before the subscription is destroyed;
  // the callback needs that mutex.
  std::unique_lock lock(m);
  cv.wait(lock, [&] { return pred() || ctx.Done(); });
  // Tested again under the lock, so a condition that holds wins even if the context ended at the
  // same moment.
  return pred();
}

// Must be called without Impl::mu held, since cancelling may run callbacks. The flag is stored
// under `m` so that a waiter cannot miss the change between testing its condition and going to
// sleep.
void EndRegistration(State& s) {
  {
    std::lock_guard g(s.m);
    s.registered.store(false);
  }
  s.cv.notify_all();
  s.cancel();
}

}  // namespace

const std::string& CachedSet::Url() const { return state_->url; }

std::shared_ptr<const jose::JwkSet> CachedSet::Current() const { return state_->set.Peek(); }

bool CachedSet::Registered() const { return state_->registered.load(); }

Result<std::shared_ptr<const jose::JwkSet>> CachedSet::Wait(const Context& ctx) const {
  if (auto st = CheckBlocking("jwks::CachedSet::Wait"); !st) return Fail(st.error());
  State& s = *state_;
  // A set already stored is returned at once, even if the URL has been unregistered since.
  if (auto set = s.set.Load()) return set;
  bool ready = WaitUntil(ctx, s.m, s.cv, [&] { return s.ready || !s.registered.load(); });
  if (ready && s.ready) return s.set.Load();
  // When no set came, the caller's own context error takes precedence over the end of the
  // registration. A cache shutdown also ends up as ErrNotRegistered here.
  if (auto err = ctx.Err()) return Fail(*err);
  return Fail(UrlError(ErrNotRegistered(), s.url));
}

// Workers hold strong pointers to this and timers hold weak ones, so a pending timer does not
// prolong its life.
struct Cache::Impl : std::enable_shared_from_this<Impl> {
  Clock* clock = nullptr;
  std::shared_ptr<const httpclient::Client> client;
  Duration fetch_timeout{};
  ErrorSink error_sink;
  TraceSink trace_sink;
  SetCheck accept;

  Context ctx = Context::Background();
  CancelFunc cancel;
  Context::Subscription ctx_done;

  mutable std::mutex mu;
  std::condition_variable work_cv;
  std::condition_variable exit_cv;
  // The transparent comparator lets find() take a string_view without building a string.
  std::map<std::string, std::shared_ptr<State>, std::less<>> urls;
  std::deque<std::shared_ptr<State>> queue;
  bool closed = false;
  int running = 0;

  // Held while Shutdown joins, so two concurrent calls never join the same thread. It is separate
  // from `mu`, which workers need on their way out.
  std::mutex threads_mu;
  std::vector<std::thread> threads;

  // Called from workers and callers alike, possibly at the same time, so the sink must cope with
  // that. `mu` is not held here, so a sink may call, say, NextFetch.
  void Trace(std::string_view text) const {
    if (trace_sink) trace_sink(ctx, text);
  }

  std::shared_ptr<State> Find(std::string_view url) const {
    std::lock_guard lock(mu);
    auto it = urls.find(url);
    return it == urls.end() ? nullptr : it->second;
  }

  // Queues a fetch unless one is queued already. Called with `mu` held.
  void EnqueueLocked(const std::shared_ptr<State>& s) {
    if (closed || !s->registered.load() || s->queued) return;
    s->queued = true;
    s->next_fetch.reset();
    queue.push_back(s);
    work_cv.notify_one();
  }

  // Takes `mu` itself, so it must be called without it. The timer is created before locking
  // because its callback locks `mu` too. State owns the timer, so the callback holds weak pointers
  // rather than tying the two together.
  void Schedule(const std::shared_ptr<State>& s, Duration delay) {
    std::weak_ptr<Impl> weak_impl = weak_from_this();
    std::weak_ptr<State> weak_state = s;
    auto timer = clock->AfterFunc(delay, [weak_impl, weak_state] {
      auto impl = weak_impl.lock();
      auto state = weak_state.lock();
      if (!impl || !state) return;
      std::lock_guard lock(impl->mu);
      state->timer.reset();
      impl->EnqueueLocked(state);
    });
    std::lock_guard lock(mu);
    // Unregister or Close may have run since the timer was made. Neither could see it to stop it,
    // so it is stopped here.
    if (closed || !s->registered.load()) {
      timer->Stop();
      return;
    }
    s->timer = std::move(timer);
    s->next_fetch = SaturatingAdd(clock->Now(), delay);
  }

  // Makes one attempt. A failure leaves the previously stored set in place, so readers keep using
  // it until a later fetch succeeds.
  void Fetch(const std::shared_ptr<State>& s) {
    Trace(fmt::format("jwks: fetching {}", s->shown));
    httpclient::Request request;
    request.url = s->url;
    request.headers.Set("Accept", "application/json");
    request.timeout = fetch_timeout;
    request.max_body_bytes = kMaxBodyBytes;
    auto response = s->client->Do(s->ctx, request);

    std::optional<Error> failure;
    // Applies when no response arrives; any response, even an error status or an unreadable body,
    // lets its headers set the delay instead.
    Duration delay = s->min_interval;
    std::size_t keys = 0;
    std::vector<jose::SkippedKey> skipped;
    if (!response) {
      failure = Error::Wrapf(response.error(), "failed to fetch key set from {}", s->shown);
    } else {
      delay = NextFetchDelay(response->headers, clock->Now(), s->min_interval, s->max_interval);
      if (response->status != 200) {
        failure = Error::New("failed to fetch key set from {}: unexpected status {}", s->shown,
                             response->status);
      } else if (auto set = jose::ParseJwkSet(response->body, &skipped); !set) {
        failure = Error::Wrapf(set.error(), "failed to parse key set from {}", s->shown);
      } else if (Status usable = accept ? accept(*set) : Status(); !usable) {
        failure = Error::Wrapf(usable.error(), "failed to use key set from {}", s->shown);
      } else {
        // Counted before the set is moved from on the next line.
        keys = set->size();
        // Stored before `ready` is set below, so a waiter woken by `ready` finds a set to load.
        s->set.Store(std::make_shared<const jose::JwkSet>(std::move(*set)));
      }
    }
    // A fetch cut off by unregistration or shutdown is no failure to report.
    if (s->ctx.Done()) return;
    // Done after success and failure alike, so a failing URL keeps being retried.
    Schedule(s, delay);
    if (failure) {
      Trace(fmt::format("jwks: fetch of {} failed; next fetch in {}", s->shown,
                        FormatDuration(delay)));
      if (error_sink) error_sink(ctx, *failure);
      return;
    }
    if (!skipped.empty()) {
      // Keys this library cannot read (another type or curve, say) are left
      // out, once per fetch named here; the others verify as before.
      Trace(fmt::format("jwks: {}: left out {} key(s) that cannot be read: {}", s->shown,
                        skipped.size(), fmt::join(jose::DescribeSkipped(skipped), "; ")));
    }
    {
      std::lock_guard g(s->m);
      s->ready = true;
    }
    s->cv.notify_all();
    Trace(fmt::format("jwks: fetched {} ({} keys); next fetch in {}", s->shown, keys,
                      FormatDuration(delay)));
  }

  void Work() {
    for (;;) {
      std::shared_ptr<State> s;
      {
        std::unique_lock lock(mu);
        work_cv.wait(lock, [&] { return closed || !queue.empty(); });
        // Tested before the queue, so fetches still waiting at shutdown are dropped.
        if (closed) break;
        s = std::move(queue.front());
        queue.pop_front();
        s->queued = false;
      }
      if (!s->registered.load()) continue;
      try {
        Fetch(s);
      } catch (const std::exception& e) {
        // A worker must survive anything one answer can do.
        if (error_sink)
          error_sink(ctx, Error::New("key-set fetch of {} failed: {}", s->shown, e.what()));
        // An exception can leave Fetch before it schedules the next attempt; without this the URL
        // would not be fetched again.
        Schedule(s, s->min_interval);
      }
    }
    // The count changes under `mu`, which Shutdown holds while testing it, so the last worker's
    // notification is not missed.
    std::lock_guard lock(mu);
    --running;
    exit_cv.notify_all();
  }

  // Stops scheduling and ends every registration. Safe to call repeatedly.
  void Close() {
    // Holds the States after the map is cleared, so that their registrations can be ended once
    // `mu` is released.
    std::vector<std::shared_ptr<State>> states;
    {
      std::lock_guard lock(mu);
      if (closed) return;
      closed = true;
      queue.clear();
      for (auto& [url, s] : urls) {
        if (s->timer) s->timer->Stop();
        s->timer.reset();
        // Cleared under `mu` because EnqueueLocked and Schedule test it under the same lock and so
        // cannot queue or arm anything afterwards.
        s->registered.store(false);
        states.push_back(s);
      }
      urls.clear();
    }
    work_cv.notify_all();
    for (auto& s : states) EndRegistration(*s);
    Trace("jwks: shut down");
  }
};

Result<std::shared_ptr<Cache>> Cache::New(const Context& ctx,
                                          std::shared_ptr<const httpclient::Client> client,
                                          CacheOptions options) {
  if (!client) {
    httpclient::ClientOptions copts;
    copts.max_body_bytes = kMaxBodyBytes;
    auto made = httpclient::Client::New(copts);
    if (!made) return Fail(Error::Wrap("create HTTP client", made.error()));
    client = std::move(*made);
  }
  auto impl = std::make_shared<Impl>();
  impl->clock = options.clock != nullptr ? options.clock : &SystemClock();
  impl->client = std::move(client);
  impl->fetch_timeout =
      options.fetch_timeout > Duration::zero() ? options.fetch_timeout : kDefaultFetchTimeout;
  impl->error_sink = std::move(options.error_sink);
  impl->trace_sink = std::move(options.trace_sink);
  impl->accept = std::move(options.accept);
  impl->ctx = ctx.WithCancel(&impl->cancel);
  // A raw pointer, because Impl owns this subscription and a shared one would make Impl keep
  // itself alive. If `ctx` has already ended, Close runs right here and the workers started below
  // leave at once.
  Impl* raw = impl.get();
  impl->ctx_done = impl->ctx.OnDone([raw] { raw->Close(); });

  // A count of 0 or -3 still gives one worker.
  int workers = std::max(1, options.workers);
  {
    std::lock_guard lock(impl->mu);
    // Set in full before any thread starts. If 4 workers were counted as they started, the first
    // could leave and bring the count to 0 with three still to come.
    impl->running = workers;
  }
  std::lock_guard lock(impl->threads_mu);
  for (int i = 0; i < workers; ++i) {
    // Each worker keeps the state alive, so that one left running after a
    // shutdown that timed out never touches freed memory.
    impl->threads.emplace_back([impl] { impl->Work(); });
  }
  return std::shared_ptr<Cache>(new Cache(std::move(impl)));
}

// The background context sets no time limit, so this blocks until every worker has left; it must
// not run on a worker, which would wait for itself.
Cache::~Cache() { (void)Shutdown(Context::Background()); }

Status Cache::Register(const Context& ctx, std::string_view url, RegisterOptions options) {
  if (options.wait_ready) {
    if (auto st = CheckBlocking("jwks::Cache::Register"); !st) return st;
  }
  auto parts = httpclient::ParseUrl(url);
  if (!parts || (parts->scheme != "http" && parts->scheme != "https") || parts->host.empty()) {
    return Failf("invalid key-set URL \"{}\"", httpclient::RedactUrl(url));
  }
  auto s = std::make_shared<State>();
  s->url = std::string(url);
  s->shown = httpclient::RedactUrl(url);
  // Zero or a negative interval means the default, and a positive one below kMinFetchInterval is
  // raised to it.
  s->min_interval = options.min_interval > Duration::zero()
                        ? std::max(options.min_interval, kMinFetchInterval)
                        : kDefaultMinInterval;
  s->max_interval = options.max_interval > Duration::zero()
                        ? std::max(options.max_interval, kMinFetchInterval)
                        : kDefaultMaxInterval;
  s->client = options.client ? std::move(options.client) : impl_->client;
  {
    // The closed test, the duplicate test and the insertion share one lock, so of two concurrent
    // calls for one URL exactly one can insert it.
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Fail(ErrClosed());
    if (impl_->urls.contains(url)) return Fail(UrlError(ErrAlreadyRegistered(), url));
    // Derived from the cache's context, so cancelling that one ends this URL's fetches as well.
    s->ctx = impl_->ctx.WithCancel(&s->cancel);
    impl_->urls.emplace(s->url, s);
    impl_->EnqueueLocked(s);
  }
  impl_->Trace(fmt::format("jwks: registered {}", s->shown));
  if (!options.wait_ready) return {};
  // Failed fetches do not end this wait; retries go on until one succeeds or `ctx` ends. If `ctx`
  // ends first the URL stays registered, and registering it again gives ErrAlreadyRegistered.
  auto set = CachedSet(s).Wait(ctx);
  if (!set) return Fail(set.error());
  return {};
}

Status Cache::Ready(const Context& ctx, std::string_view url) const {
  auto s = impl_->Find(url);
  if (!s) {
    // Close empties the map, so a missing URL may just mean a closed cache; this second look tells
    // the two apart.
    if (std::lock_guard lock(impl_->mu); impl_->closed) return Fail(ErrClosed());
    return Fail(UrlError(ErrNotRegistered(), url));
  }
  auto set = CachedSet(s).Wait(ctx);
  if (!set) return Fail(set.error());
  return {};
}

Result<CachedSet> Cache::GetCachedSet(std::string_view url) const {
  auto s = impl_->Find(url);
  if (!s) return Fail(UrlError(ErrNotRegistered(), url));
  return CachedSet(std::move(s));
}

Status Cache::Unregister(const Context&, std::string_view url) {
  std::shared_ptr<State> s;
  {
    std::lock_guard lock(impl_->mu);
    if (impl_->closed) return Fail(ErrClosed());
    auto it = impl_->urls.find(url);
    if (it == impl_->urls.end()) return Fail(UrlError(ErrNotRegistered(), url));
    s = std::move(it->second);
    impl_->urls.erase(it);
    // Changed under `mu` to keep timers from queueing it again; EndRegistration stores it once
    // more under the State's own mutex for the waiters.
    s->registered.store(false);
    if (s->timer) s->timer->Stop();
    s->timer.reset();
    s->next_fetch.reset();
    // A queued fetch is skipped by the worker that takes it.
  }
  EndRegistration(*s);
  impl_->Trace(fmt::format("jwks: unregistered {}", s->shown));
  return {};
}

bool Cache::IsRegistered(std::string_view url) const { return impl_->Find(url) != nullptr; }

Result<std::optional<TimePoint>> Cache::NextFetch(std::string_view url) const {
  std::lock_guard lock(impl_->mu);
  auto it = impl_->urls.find(url);
  if (it == impl_->urls.end()) return Fail(UrlError(ErrNotRegistered(), url));
  // Holds no value from registration until the first fetch has scheduled the next; EnqueueLocked
  // clears it again when that one is queued.
  return it->second->next_fetch;
}

Status Cache::Shutdown(const Context& ctx) {
  impl_->cancel();  // ends every fetch context; Close runs through ctx_done
  // Returns at once if the cancel above has already closed the cache.
  impl_->Close();
  Impl& impl = *impl_;
  bool ended = WaitUntil(ctx, impl.mu, impl.exit_cv, [&] { return impl.running == 0; });
  // Workers still running are left to a later Shutdown or the destructor,
  // which join them, so none outlives the cache.
  if (!ended) return Fail(ctx.Err().value_or(ErrContextCanceled()));
  std::lock_guard lock(impl.threads_mu);
  for (auto& t : impl.threads) {
    if (t.joinable()) t.join();
  }
  // Leaves nothing to join for a repeated Shutdown or the destructor.
  impl.threads.clear();
  return {};
}

}  // namespace brenvix::jwks
