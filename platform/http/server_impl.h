// The server's insides that its connections reach: the I/O threads (each
// an io_context with its acceptors, timers and connections) and the
// server's shared state. Included only by server.cpp and the connection
// code it includes: it holds Asio.
#pragma once

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/http/connection_state.h"
#include "platform/http/exchange.h"
#include "platform/http/handshake_sources.h"
#include "platform/http/server.h"
#include "platform/http/upgraded_conn.h"
#include "platform/http/worker_pool.h"
#include "platform/sync/worker_threads.h"

namespace brenvix::http {
namespace detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;
inline constexpr auto kTuple = asio::as_tuple(use_awaitable);
using SteadyClock = std::chrono::steady_clock;

// A timer on one I/O thread that other threads may stop. The callback lives
// in the pending wait, not in the timer: whoever holds the timer may be what
// the callback holds, and a wait that never runs (its I/O context stopped)
// then still frees both when the context destroys it.
class AsioTimer : public Timer, public std::enable_shared_from_this<AsioTimer> {
 public:
  explicit AsioTimer(asio::io_context& ioc) : timer_(ioc) {}

  void Start(Duration d, std::function<void()> f) {
    timer_.expires_after(std::chrono::duration_cast<SteadyClock::duration>(d));
    timer_.async_wait(
        [self = shared_from_this(), f = std::move(f)](const boost::system::error_code&) {
          int expected = kPending;
          if (!self->state_.compare_exchange_strong(expected, kFired)) return;
          try {
            f();
          } catch (const std::exception& e) {
            std::fprintf(stderr, "http: timer callback failed: %s\n", e.what());
          } catch (...) {
            std::fprintf(stderr, "http: timer callback failed\n");
          }
        });
  }

  bool Stop() override {
    int expected = kPending;
    if (!state_.compare_exchange_strong(expected, kStopped)) return false;
    asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
    return true;
  }

 private:
  static constexpr int kPending = 0, kFired = 1, kStopped = 2;
  asio::steady_timer timer_;
  std::atomic<int> state_{kPending};
};

// One unfinished TLS handshake counted against the server's cap, from its
// accept until it ends, however it ends.
class HandshakeCount {
 public:
  HandshakeCount() = default;
  explicit HandshakeCount(std::atomic<std::size_t>* n) : n_(n) {
    if (n_) ++*n_;
  }
  HandshakeCount(HandshakeCount&& o) noexcept : n_(std::exchange(o.n_, nullptr)) {}
  HandshakeCount& operator=(HandshakeCount&& o) noexcept {
    if (this != &o) {
      Release();
      n_ = std::exchange(o.n_, nullptr);
    }
    return *this;
  }
  ~HandshakeCount() { Release(); }
  void Release() {
    if (n_) --*std::exchange(n_, nullptr);
  }

 private:
  std::atomic<std::size_t>* n_ = nullptr;
};

// What the sweeps, a shutdown and an eviction see of a connection being
// served (one taken over leaves them). While its TLS handshake is
// unfinished it holds a place among its thread's handshakes (the slot)
// and in the server's count.
class ServedConn : public ConnBase, public HandshakeSources::Slot {
 public:
  explicit ServedConn(const ConnectionLimits& limits) : state(limits) {}
  void EndHandshake() {
    Leave();
    counted.Release();
  }
  ConnectionState state;
  HandshakeCount counted;
};

struct IoThread;

// Wall time, with timers on one I/O thread.
class IoClock : public Clock {
 public:
  explicit IoClock(IoThread* io) : io_(io) {}
  TimePoint Now() const override { return SystemClock().Now(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> f) override;

 private:
  IoThread* io_;
};

struct IoThread : Runtime {
  IoClock clock{this};
  // Before the context, which may destroy connections still in it.
  HandshakeSources handshakes;
  asio::io_context ioc{1};
  asio::executor_work_guard<asio::io_context::executor_type> guard{ioc.get_executor()};
  std::vector<tcp::acceptor> acceptors;
  std::unordered_set<ServedConn*> conns;
  // Connections this thread serves or is about to: counted by the thread
  // that accepts one for it, and uncounted as its connection ends.
  std::atomic<std::size_t> load{0};
  asio::steady_timer sweeper{ioc};
  // Set on this thread by a shutdown: a sweep whose timer had already fired
  // when the shutdown cancelled it must not start another, or the loop
  // never runs out of work and Serve never returns.
  bool sweeping_stopped = false;
  WorkerPool* pool = nullptr;
  std::time_t date_second = 0;
  std::string date;

  void Offload(std::function<void()> f) override { pool->Submit(std::move(f)); }
  std::shared_ptr<Timer> After(Duration d, std::function<void()> f) override {
    auto t = std::make_shared<AsioTimer>(ioc);
    t->Start(d, std::move(f));
    return t;
  }

  Clock& TimerClock() override { return clock; }

  const std::string& Date() {
    std::time_t now = std::time(nullptr);
    if (now != date_second) {
      date_second = now;
      std::tm tm{};
      gmtime_r(&now, &tm);
      char buf[64];
      std::size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
      date.assign(buf, n);
    }
    return date;
  }
};

inline std::shared_ptr<Timer> IoClock::AfterFunc(Duration d, std::function<void()> f) {
  return io_->After(d, std::move(f));
}

}  // namespace detail

struct Server::Impl {
  ServerOptions opts;
  ConnectionLimits limits;
  ServeFunc serve;
  std::unique_ptr<WorkerPool> pool;
  std::vector<std::unique_ptr<detail::IoThread>> threads;
  std::optional<detail::asio::ssl::context> ssl;
  std::uint16_t port = 0;
  std::atomic<bool> shutting_down{false};
  std::atomic<bool> serving{false};
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;        // open connections, guarded by mu
  bool looping = false;  // Serve is running the I/O contexts, guarded by mu
  std::shared_ptr<detail::Upgrades> upgrades = std::make_shared<detail::Upgrades>();
  // Every connection still holding its socket, upgraded ones included,
  // from its accept on.
  std::atomic<std::size_t> open_conns{0};
  // TLS handshakes from their accept until they end.
  std::atomic<std::size_t> handshakes{0};
  // Kept open to make room when descriptors run out (see ShedOne).
  std::atomic<int> spare_fd{-1};
  // The threads of upgrade handlers; joined once their connections are closed.
  sync::WorkerThreads upgrade_threads;

  void ConnOpened() {
    std::lock_guard lock(mu);
    ++active;
  }
  void ConnClosed() {
    {
      std::lock_guard lock(mu);
      --active;
    }
    cv.notify_all();
  }

  void StartAccepting(detail::IoThread& io);
  detail::IoThread& LeastLoaded(detail::IoThread& io);
  void Serve(detail::IoThread& io, detail::tcp::socket sock, const SourceAddress& source,
             detail::HandshakeCount counted);
  void ShedOne(detail::tcp::acceptor& acceptor);
  bool RoomForOne(detail::IoThread& io);
  detail::awaitable<void> Accept(detail::IoThread& io, detail::tcp::acceptor& acceptor);
  void Sweep(detail::IoThread& io);
};

}  // namespace brenvix::http
