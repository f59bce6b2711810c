#include <exception>
#include <mutex>

#include "platform/core/saturating.h"
#include "token-issuer/servertools/middleware.h"

namespace brenvix::servertools {
namespace {

// Shared by the request's own task and the task that runs the rest of its
// chain; whichever finishes first under `mu` decides the answer.
struct TimeoutState {
  std::mutex mu;
  bool finished = false;
  bool timed_out = false;
  std::shared_ptr<Timer> timer;
  std::shared_ptr<http::Exchange> outer;
  http::Exchange::Suspension resume;
  std::exception_ptr panic;
  CancelFunc cancel;
};

// The writer the rest of the chain writes through: after the time-out it
// reports the status actually sent.
class HoldingWriter : public http::WriterWrapper {
 public:
  HoldingWriter(std::shared_ptr<http::ResponseWriter> inner, std::shared_ptr<TimeoutState> state)
      : WriterWrapper(std::move(inner)), state_(std::move(state)) {}

  int Status() const override {
    std::lock_guard lock(state_->mu);
    if (state_->timed_out && state_->outer) return state_->outer->answer().Status();
    return WriterWrapper::Status();
  }

 private:
  std::shared_ptr<TimeoutState> state_;
};

void FinishInTime(const std::shared_ptr<TimeoutState>& state, http::Exchange& inner) {
  http::Exchange::Suspension resume;
  {
    std::lock_guard lock(state->mu);
    state->finished = true;
    if (state->timed_out) return;  // the late answer is dropped
    if (state->timer) state->timer->Stop();
    http::Exchange& outer = *state->outer;
    if (state->panic) {
      http::AnswerPanic(outer, state->panic);
    } else {
      outer.answer().CopyFrom(inner.answer());
    }
    resume = std::move(state->resume);
    state->outer.reset();
  }
}

}  // namespace

http::HandlerFunc TimeoutMiddleware(Duration timeout, http::HandlerFunc answer) {
  auto shared_answer = std::make_shared<const http::HandlerFunc>(std::move(answer));
  return [timeout, shared_answer](http::Exchange& ex) {
    if (ex.NonBlocking()) {
      // Handlers that never block finish on this thread before any timer
      // could fire: no task of their own is needed.
      CancelFunc cancel;
      ex.SetContext(
          ex.context().WithTimeout(SaturatingAdd(timeout, Duration(std::chrono::seconds(1))),
                                   &cancel, ex.runtime().TimerClock()));
      ex.Next();
      cancel();
      return;
    }
    auto state = std::make_shared<TimeoutState>();
    Context child =
        ex.context().WithTimeout(SaturatingAdd(timeout, Duration(std::chrono::seconds(1))),
                                 &state->cancel, ex.runtime().TimerClock());
    std::shared_ptr<http::Exchange> inner = ex.ForkRest();
    inner->SetContext(child);
    inner->SetWriter(std::make_shared<HoldingWriter>(inner->writer_ptr(), state));
    state->outer = ex.shared_from_this();
    state->resume = ex.Suspend();
    state->timer = ex.runtime().After(timeout, [state, shared_answer] {
      http::Exchange::Suspension resume;
      std::lock_guard lock(state->mu);
      if (state->finished) return;
      state->timed_out = true;
      http::Exchange& outer = *state->outer;
      if (!outer.answer().Written()) (*shared_answer)(outer);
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
        state->panic = std::current_exception();
      }
      inner->Release();
    });
  };
}

}  // namespace brenvix::servertools
