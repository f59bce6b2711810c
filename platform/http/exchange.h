// One request on its way through a router: the request, the answer being
// written, the per-request store, the matched route's parameters and the
// handler chain (the router context of the handlers).
//
// A chain normally runs to its end synchronously. A step may suspend the
// exchange (Suspend) and finish it later from another task, for example the
// time-out step, which runs the rest of the chain on the worker pool
// (ForkRest). Work that must see the final answer registers with Defer.
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/http/async_conn.h"
#include "platform/http/request.h"
#include "platform/http/response.h"

namespace brenvix::http {

class Exchange;
using HandlerFunc = std::function<void(Exchange&)>;
using HandlersChain = std::vector<HandlerFunc>;

struct PathParam {
  std::string key;
  std::string value;
};

using SteadyTime = std::chrono::steady_clock::time_point;

// What the server offers to steps that must not block an I/O thread.
class Runtime {
 public:
  virtual ~Runtime() = default;
  // Runs `f` on the worker pool, where blocking is allowed.
  virtual void Offload(std::function<void()> f) = 0;
  // Runs `f` once after `d`, unless the timer is stopped first.
  virtual std::shared_ptr<Timer> After(Duration d, std::function<void()> f) = 0;
  // A clock whose timers run on this I/O thread (for request deadlines:
  // no other thread is woken for them).
  virtual Clock& TimerClock() = 0;
};

// A connection a handler has taken over (protocol upgrade). Blocking calls,
// meant for the upgrade's own thread; the server's deadlines no longer
// apply. The server closes it before it goes; after that every call fails.
class Conn {
 public:
  virtual ~Conn() = default;
  // Bytes read, or a failure (net::ErrEOF at the end of the stream).
  virtual Result<std::size_t> Read(std::span<char> buf) = 0;
  virtual Status Write(std::string_view data) = 0;
  virtual void Close() = 0;
};
using UpgradeFunc = std::function<void(std::unique_ptr<Conn>)>;

// What became of an answer: written to the client, or dropped (the client
// was gone, or writing failed) with the reason.
struct Delivery {
  bool sent = true;
  std::string failure;
};

class Exchange : public std::enable_shared_from_this<Exchange> {
 public:
  Exchange(std::shared_ptr<Request> request, Context ctx, std::shared_ptr<Runtime> runtime);
  // An answer still waited for was never handed to a client: callbacks
  // waiting for it learn that it was not sent.
  ~Exchange();
  Exchange(const Exchange&) = delete;
  Exchange& operator=(const Exchange&) = delete;

  Request& request() { return *request_; }
  const Request& request() const { return *request_; }
  // The request's context: cancellation, deadline and request-scoped values.
  const Context& context() const { return ctx_; }
  void SetContext(Context ctx) { ctx_ = std::move(ctx); }
  Runtime& runtime() { return *runtime_; }

  // The answer. The writer may point into the exchange: a wrapper holding
  // writer_ptr() must not outlive it.
  ResponseWriter& writer() { return *writer_; }
  const std::shared_ptr<ResponseWriter>& writer_ptr() const { return writer_; }
  void SetWriter(std::shared_ptr<ResponseWriter> w) { writer_ = std::move(w); }
  // The answer as it will be sent (below every writer wrapper).
  BufferedWriter& answer() { return answer_; }
  void SetStatus(int status) { writer_->WriteHeader(status); }
  void SetHeader(std::string_view name, std::string value);
  // Status, Content-Type and body in one go.
  void Data(int status, std::string_view content_type, std::string_view body);
  // JSON text in the router framing: "application/json; charset=utf-8".
  void JSON(int status, std::string_view json);
  void AbortWithStatus(int status);

  // The per-request store. A key it does not hold is looked up among the
  // context's values, so that a value a step puts in the context (the
  // request id) is found here too without being kept twice.
  void Set(std::string key, std::any value);
  const std::any* Get(std::string_view key) const;
  std::string GetString(std::string_view key) const;

  // The matched route: its parameters (writable) and pattern.
  std::vector<PathParam>& params() { return params_; }
  std::string_view Param(std::string_view key) const;
  const std::string& FullPath() const;
  // The matched route's handlers never block (RouteOptions::non_blocking).
  bool NonBlocking() const { return non_blocking_; }
  void SetNonBlocking(bool v) { non_blocking_ = v; }

  // Errors attached by handlers (the error-writer step answers them).
  void AddError(Error e) { errors_.push_back(std::move(e)); }
  const std::vector<Error>& errors() const { return errors_; }

  // The chain: Next runs the remaining handlers; Abort stops the ones that
  // have not started.
  void Next();
  void Abort();
  bool IsAborted() const;
  // Where the chain stands; a step that ran the rest of the chain may run
  // it once more from there.
  std::size_t Position() const { return index_; }
  void Rewind(std::size_t position) { index_ = position; }

  // A handler of a non-blocking route that finds it would have to wait (a
  // load, an outbound call) asks for the worker pool instead: it writes
  // nothing, the chain stops, and the step that ran it inline runs the rest
  // of the chain again where waiting is allowed.
  void RequestWorkerPool() {
    worker_pool_requested_ = true;
    Abort();
  }
  bool WorkerPoolRequested() const { return worker_pool_requested_; }

  // Keeps the exchange open until Resume (or destruction of the handle).
  class Suspension {
   public:
    Suspension() = default;
    explicit Suspension(std::shared_ptr<Exchange> ex) : ex_(std::move(ex)) {}
    Suspension(Suspension&&) noexcept = default;
    Suspension& operator=(Suspension&& o) noexcept;
    ~Suspension() { Resume(); }
    void Resume();

   private:
    std::shared_ptr<Exchange> ex_;
  };
  Suspension Suspend();
  // Runs `f` once the exchange has finished (last registered, first run).
  void Defer(std::function<void(Exchange&)> f);

  // A twin that runs the rest of this chain with its own in-memory answer,
  // starting from this exchange's headers; this exchange's chain stops here.
  std::shared_ptr<Exchange> ForkRest();

  // Asks the server not to release the answer before `t` (ends early when
  // the client goes away).
  void HoldUntil(SteadyTime t) { hold_until_ = t; }
  std::optional<SteadyTime> hold_until() const { return hold_until_; }

  // Runs `f` once the server has written the answer or given it up, at
  // once when it already has. On a twin (ForkRest) it waits for the answer
  // of the exchange the twin was forked from, and gets the twin. Callbacks
  // registered one after another run in that order.
  using DeliveredFunc = std::function<void(Exchange&, const Delivery&)>;
  void OnDelivered(DeliveredFunc f);
  // For the server: what became of the answer. Once.
  void Delivered(Delivery d);

  // Whether the server would switch this request's connection to another
  // protocol (ConnectionState::MayUpgrade); when it would not, a handler
  // answers as though no upgrade were asked.
  bool CanUpgrade() const;

  // After the answer (normally 101) is sent, the server hands the
  // connection to `f` on a thread of its own, which the server joins
  // (after closing the connection) before it goes.
  void Upgrade(UpgradeFunc f) { upgrade_ = std::move(f); }
  UpgradeFunc TakeUpgrade() { return std::move(upgrade_); }
  // The same, with callbacks on the connection's own I/O thread and no
  // thread for the handler; with no answer written at all when
  // `write_answer` is false (the new protocol starts at once, for clients
  // that do not wait for a 101).
  void UpgradeAsync(AsyncUpgradeFunc f, bool write_answer = true) {
    async_upgrade_ = std::move(f);
    silent_upgrade_ = !write_answer;
  }
  AsyncUpgradeFunc TakeAsyncUpgrade() { return std::move(async_upgrade_); }
  bool SilentUpgrade() const { return silent_upgrade_; }

  // For the server and router.
  // The chain and `full_path`, the route's pattern (null for none), are
  // borrowed, not copied or counted per request: they must outlive the
  // exchange and its twins, as a router's routes outlive the exchanges it
  // serves.
  void SetHandlers(const HandlersChain* handlers, const std::string* full_path);
  void SetOnFinished(std::function<void(Exchange&)> f) { on_finished_ = std::move(f); }
  // Drops the initial hold: the exchange finishes when no suspension is left.
  void Release();

 private:
  // A callback waiting for the answer's fate; it gets `twin` when set (it
  // was registered on that twin), else this exchange.
  struct DeliveryWaiter {
    DeliveredFunc f;
    std::shared_ptr<Exchange> twin;
  };
  void AwaitDelivery(DeliveryWaiter w);
  void RunWaiter(const DeliveryWaiter& w, const Delivery& d);

  void Finish();

  static constexpr std::size_t kAbortIndex = static_cast<std::size_t>(-1) / 2;

  std::shared_ptr<Request> request_;
  Context ctx_;
  std::shared_ptr<Runtime> runtime_;
  BufferedWriter answer_;
  std::shared_ptr<ResponseWriter> writer_;  // `answer_`, unless a step wrapped it
  std::vector<std::pair<std::string, std::any>> store_;
  std::vector<PathParam> params_;
  const std::string* full_path_ = nullptr;
  bool non_blocking_ = false;
  bool worker_pool_requested_ = false;
  std::vector<Error> errors_;
  const HandlersChain* handlers_ = nullptr;
  std::size_t index_ = static_cast<std::size_t>(-1);

  std::atomic<int> pending_{1};
  std::mutex mu_;  // guards deferred_ and the delivery below
  std::vector<std::function<void(Exchange&)>> deferred_;
  std::function<void(Exchange&)> on_finished_;
  std::optional<SteadyTime> hold_until_;
  // The exchange a twin was forked from; it outlives the twin's deferred
  // steps (the time-out step holds it), and holds no twin back.
  std::weak_ptr<Exchange> origin_;
  // Set once, by Delivered; `delivery_` does not change after.
  bool delivered_ = false;
  Delivery delivery_;
  // The first waiter in a slot of its own, so that the common single one
  // costs no allocation; any later ones after it, in order.
  DeliveryWaiter waiting_;
  std::vector<DeliveryWaiter> more_waiting_;
  UpgradeFunc upgrade_;
  AsyncUpgradeFunc async_upgrade_;
  bool silent_upgrade_ = false;
};

// What a server calls for every request, on an I/O thread: it must not
// block (slow work goes to runtime().Offload). The exchange finishes when
// the call has returned and every suspension has been resumed.
using ServeFunc = std::function<void(Exchange&)>;

// Answers a caught exception: status 500, empty body, chain stopped; a
// report goes to standard error.
void AnswerPanic(Exchange& ex, std::exception_ptr e);

}  // namespace brenvix::http
