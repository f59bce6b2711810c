#include <exception>
#include <mutex>

#include "platform/core/blocking.h"
#include "platform/core/saturating.h"
#include "platform/core/source_address.h"
#include "token-issuer/servertools/middleware.h"

namespace brenvix::servertools {
namespace {

using SteadyClock = std::chrono::steady_clock;

// The rest of the chain's context outlives the time-out by this much, so
// that the time-out answers first and the handler sees its deadline after.
constexpr Duration kContextGrace = std::chrono::seconds(1);

// Shared by the request's own task and the task that runs the rest of its
// chain; whichever finishes first under `mu` decides the answer.
struct TimeoutState {
  std::mutex mu;
  bool finished = false;
  bool timed_out = false;
  std::shared_ptr<Timer> timer;
  std::shared_ptr<http::Exchange> outer;
  http::Exchange::Suspension resume;
  CancelFunc cancel;
  // The answer actually sent after a time-out.
  int sent_status = 0;
  std::string sent_body;
};

// The writer the rest of the chain writes through. After the time-out it
// reports the answer actually sent and drops whatever the rest writes: a
// late answer is neither sent nor seen by the access log.
class HoldingWriter : public http::WriterWrapper, public SentAnswerSource {
 public:
  HoldingWriter(std::shared_ptr<http::ResponseWriter> inner, std::shared_ptr<TimeoutState> state)
      : WriterWrapper(std::move(inner)), state_(std::move(state)) {}

  int Status() const override {
    std::lock_guard lock(state_->mu);
    if (state_->timed_out) return state_->sent_status;
    return WriterWrapper::Status();
  }
  void WriteHeader(int status) override {
    std::lock_guard lock(state_->mu);
    if (!state_->timed_out) WriterWrapper::WriteHeader(status);
  }
  void WriteHeaderNow() override {
    std::lock_guard lock(state_->mu);
    if (!state_->timed_out) WriterWrapper::WriteHeaderNow();
  }
  std::size_t Write(std::string_view data) override {
    std::lock_guard lock(state_->mu);
    if (state_->timed_out) return 0;
    return WriterWrapper::Write(data);
  }

  std::optional<SentAnswer> Sent() const override {
    std::lock_guard lock(state_->mu);
    if (!state_->timed_out) return std::nullopt;
    return SentAnswer{state_->sent_status, state_->sent_body};
  }

 private:
  std::shared_ptr<TimeoutState> state_;
};

// Run when the rest of the chain has finished, before its deferred steps
// (the access log): from here on the time-out cannot strike any more.
void Settle(const std::shared_ptr<TimeoutState>& state) {
  std::lock_guard lock(state->mu);
  if (state->timed_out) return;
  state->finished = true;
  if (state->timer) state->timer->Stop();
}

void FinishInTime(const std::shared_ptr<TimeoutState>& state, http::Exchange& inner) {
  http::Exchange::Suspension resume;
  {
    std::lock_guard lock(state->mu);
    if (state->timed_out) return;  // the late answer is dropped
    state->outer->answer().CopyFrom(inner.answer());
    resume = std::move(state->resume);
    state->outer.reset();
  }
}

// The rest of the chain on the worker pool, with a timer for the time-out.
void RunOnWorkerPool(http::Exchange& ex, Duration timeout, SteadyClock::time_point entry,
                     const std::shared_ptr<const http::HandlerFunc>& answer) {
  auto state = std::make_shared<TimeoutState>();
  Duration left = timeout - (SteadyClock::now() - entry);
  // The deadline counts from entry, also when an inline attempt came first.
  Context child = ex.context().WithTimeout(SaturatingAdd(left, kContextGrace), &state->cancel,
                                           ex.runtime().TimerClock());
  // What waits (a cache's load) shares its room among the sources of the
  // requests it serves; a request answered inline never gets here.
  if (const auto& source = ex.request().source) child = WithRequestSource(child, *source);
  std::shared_ptr<http::Exchange> inner = ex.ForkRest();
  inner->SetContext(child);
  inner->SetWriter(std::make_shared<HoldingWriter>(inner->writer_ptr(), state));
  state->outer = ex.shared_from_this();
  state->resume = ex.Suspend();
  // The twin and its task own the state; the timer only looks at it, so
  // that nothing holds the state once the twin is gone, whichever of them
  // ran (or, when the server stops first, never ran).
  state->timer = ex.runtime().After(left, [weak = std::weak_ptr<TimeoutState>(state), answer] {
    const std::shared_ptr<TimeoutState> state = weak.lock();
    if (!state) return;
    http::Exchange::Suspension resume;
    std::lock_guard lock(state->mu);
    if (state->finished) return;
    state->timed_out = true;
    http::Exchange& outer = *state->outer;
    if (!outer.answer().Written()) (*answer)(outer);
    state->sent_status = outer.answer().Status();
    state->sent_body = outer.answer().body();
    resume = std::move(state->resume);
  });
  inner->SetOnFinished([state](http::Exchange& in) {
    FinishInTime(state, in);
    state->cancel();
  });
  ex.runtime().Offload([state, inner] {
    try {
      inner->Next();
    } catch (...) {
      // Answered as a panic when in time; dropped after the time-out.
      http::AnswerPanic(*inner, std::current_exception());
    }
    inner->Defer([state](http::Exchange&) { Settle(state); });
    inner->Release();
  });
}

}  // namespace

http::HandlerFunc TimeoutMiddleware(Duration timeout, http::HandlerFunc answer) {
  auto shared_answer = std::make_shared<const http::HandlerFunc>(std::move(answer));
  return [timeout, shared_answer](http::Exchange& ex) {
    const auto entry = SteadyClock::now();
    if (!ex.NonBlocking()) {
      RunOnWorkerPool(ex, timeout, entry, shared_answer);
      return;
    }
    // Handlers that never block run on this thread, where no timer could
    // fire before they return: no task, timer or context of their own. One
    // that would have to wait asks for the worker pool, and the rest of the
    // chain runs again there.
    const std::size_t position = ex.Position();
    http::Headers headers = ex.answer().headers();
    const Context outer_ctx = ex.context();
    ex.SetContext(outer_ctx.WithDeadlineNoTimer(
        SaturatingAdd(SystemClock().Now(), SaturatingAdd(timeout, kContextGrace))));
    {
      NoBlockingScope no_blocking;
      ex.Next();
    }
    if (ex.WorkerPoolRequested()) {
      ex.Rewind(position);
      ex.SetContext(outer_ctx);
      ex.answer().Reset();
      ex.answer().Header() = std::move(headers);
      RunOnWorkerPool(ex, timeout, entry, shared_answer);
      return;
    }
    if (SteadyClock::now() - entry >= timeout) {
      // As if the timer had fired first: the late answer is dropped whole.
      http::BufferedWriter& a = ex.answer();
      a.Reset();
      a.Header() = std::move(headers);
      (*shared_answer)(ex);
    }
  };
}

}  // namespace brenvix::servertools
