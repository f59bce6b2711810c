/*
 * Carries one request through its handler chain and decides when it is over. Handlers run in order
 * from a position that each nested call moves on, and a count of holds keeps the exchange open
 * while any step is suspended. When the last hold goes, deferred steps run in reverse and then the
 * server's callback. What became of the answer is reported separately, and a forked twin passes
 * its waiters to the exchange it came from. Callbacks run outside the mutex, so they may call back
 * in.
 */
#include "platform/http/exchange.h"

#include <cstdio>
#include <exception>

#include "platform/http/connection_state.h"

namespace brenvix::http {

Exchange::Exchange(std::shared_ptr<Request> request, Context ctx, std::shared_ptr<Runtime> runtime)
    : request_(std::move(request)),
      ctx_(std::move(ctx)),
      runtime_(std::move(runtime)),
      // Not owning: the answer lives and dies with the exchange.
      writer_(std::shared_ptr<ResponseWriter>(), &answer_) {}

Exchange::~Exchange() {
  if (delivered_) return;
  const Delivery lost{.sent = false, .failure = "the connection ended before the answer"};
  // Delivered empties both slots, so only callbacks that were never told are left here.
  if (waiting_.f) RunWaiter(waiting_, lost);
  for (const DeliveryWaiter& w : more_waiting_) RunWaiter(w, lost);
}

void Exchange::OnDelivered(DeliveredFunc f) { AwaitDelivery({.f = std::move(f), .twin = nullptr}); }

void Exchange::AwaitDelivery(DeliveryWaiter w) {
  if (auto origin = origin_.lock()) {
    // Set only once, so a twin of a twin still gets itself back. The pointer also keeps the twin
    // alive until its callback has run.
    if (!w.twin) w.twin = shared_from_this();
    origin->AwaitDelivery(std::move(w));
    return;
  }
  {
    std::lock_guard lock(mu_);
    // Checked and queued under one lock; otherwise Delivered could slip in between and miss this
    // waiter.
    if (!delivered_) {
      if (!waiting_.f) {
        waiting_ = std::move(w);
      } else {
        more_waiting_.push_back(std::move(w));
      }
      return;
    }
  }
  RunWaiter(w, delivery_);
}

void Exchange::Delivered(Delivery d) {
  DeliveryWaiter first;
  std::vector<DeliveryWaiter> more;
  {
    std::lock_guard lock(mu_);
    if (delivered_) return;
    delivery_ = std::move(d);
    delivered_ = true;
    std::swap(first, waiting_);
    more.swap(more_waiting_);
  }
  if (first.f) RunWaiter(first, delivery_);
  for (const DeliveryWaiter& w : more) RunWaiter(w, delivery_);
}

// Nothing escapes: one failing callback does not stop the next, and an exception leaving the
// destructor would end the process.
void Exchange::RunWaiter(const DeliveryWaiter& w, const Delivery& d) {
  try {
    w.f(w.twin ? *w.twin : *this, d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: delivery callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "http: delivery callback failed\n");
  }
}

bool Exchange::CanUpgrade() const { return ConnectionState::MayUpgrade(*request_); }

void Exchange::SetHeader(std::string_view name, std::string value) {
  writer_->Header().Set(name, std::move(value));
}

void Exchange::Data(int status, std::string_view content_type, std::string_view body) {
  writer_->Header().Set("Content-Type", std::string(content_type));
  writer_->WriteHeader(status);
  writer_->Write(body);
}

void Exchange::JSON(int status, std::string_view json) {
  Data(status, "application/json; charset=utf-8", json);
}

void Exchange::AbortWithStatus(int status) {
  writer_->WriteHeader(status);
  writer_->WriteHeaderNow();
  Abort();
}

void Exchange::Set(std::string key, std::any value) {
  for (auto& [k, v] : store_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  // A request stores a few values (its id, its parsed body): room at once.
  if (store_.empty()) store_.reserve(4);
  store_.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the store or the context; a later Set of a new key may move the store's
// entries.
const std::any* Exchange::Get(std::string_view key) const {
  for (const auto& [k, v] : store_) {
    if (k == key) return &v;
  }
  return ctx_.Value(key);
}

std::string Exchange::GetString(std::string_view key) const {
  const std::any* v = Get(key);
  if (v == nullptr) return {};
  if (const auto* s = std::any_cast<std::string>(v)) return *s;
  return {};
}

std::string_view Exchange::Param(std::string_view key) const {
  for (const PathParam& p : params_) {
    if (p.key == key) return p.value;
  }
  return {};
}

void Exchange::Next() {
  if (!handlers_) return;
  // Starts at the largest size_t, so the first step wraps to 0. With three handlers, a first one
  // that calls Next leaves the index at 3; the outer loop makes it 4 and stops.
  ++index_;
  while (index_ < handlers_->size()) {
    (*handlers_)[index_](*this);
    if (index_ >= kAbortIndex) break;
    ++index_;
  }
}

void Exchange::Abort() { index_ = kAbortIndex; }

bool Exchange::IsAborted() const { return index_ >= kAbortIndex; }

Exchange::Suspension& Exchange::Suspension::operator=(Suspension&& o) noexcept {
  if (this != &o) {
    Resume();
    ex_ = std::move(o.ex_);
  }
  return *this;
}

void Exchange::Suspension::Resume() {
  // Emptying the handle first makes a second Resume, or the destructor, do nothing, so each hold
  // is dropped once.
  if (auto ex = std::move(ex_)) ex->Release();
}

Exchange::Suspension Exchange::Suspend() {
  // Needs a hold still in place: counting up again from zero would lead to a second Finish.
  pending_.fetch_add(1, std::memory_order_relaxed);
  return Suspension(shared_from_this());
}

void Exchange::Defer(std::function<void(Exchange&)> f) {
  std::lock_guard lock(mu_);
  // Most chains defer a few steps (timing, access log): room at once.
  if (deferred_.empty()) deferred_.reserve(4);
  deferred_.push_back(std::move(f));
}

std::shared_ptr<Exchange> Exchange::ForkRest() {
  auto twin = std::make_shared<Exchange>(request_, ctx_, runtime_);
  twin->answer_.Header() = answer_.Header();
  twin->answer_.WriteHeader(answer_.Status());
  twin->store_ = store_;
  twin->params_ = params_;
  twin->full_path_ = full_path_;
  twin->non_blocking_ = non_blocking_;
  twin->handlers_ = handlers_;
  twin->index_ = index_;
  twin->origin_ = weak_from_this();
  // This chain ends here without counting as aborted.
  if (handlers_) index_ = handlers_->size();
  return twin;
}

const std::string& Exchange::FullPath() const {
  static const std::string kNone;
  return full_path_ ? *full_path_ : kNone;
}

void Exchange::SetHandlers(const HandlersChain* handlers, const std::string* full_path) {
  handlers_ = handlers;
  full_path_ = full_path;
  index_ = static_cast<std::size_t>(-1);
}

void Exchange::Release() {
  // The old value 1 marks the last hold; acquire-release lets that thread see what the others
  // wrote before releasing theirs.
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) Finish();
}

void Exchange::Finish() {
  std::vector<std::function<void(Exchange&)>> deferred;
  {
    std::lock_guard lock(mu_);
    deferred.swap(deferred_);
  }
  for (auto it = deferred.rbegin(); it != deferred.rend(); ++it) {
    try {
      (*it)(*this);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "http: deferred step failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "http: deferred step failed\n");
    }
  }
  // Runs after the deferred steps, which may still change the answer. Moved out, so its captures
  // go when it returns.
  if (auto f = std::move(on_finished_)) f(*this);
}

void AnswerPanic(Exchange& ex, std::exception_ptr e) {
  std::string what = "unknown exception";
  try {
    if (e) std::rethrow_exception(e);
  } catch (const std::exception& ex_what) {
    what = ex_what.what();
  } catch (...) {
  }
  std::fprintf(stderr, "[Recovery] panic recovered: %s %s: %s\n", ex.request().method.c_str(),
               ex.request().path.c_str(), what.c_str());
  BufferedWriter& a = ex.answer();
  // Headers from earlier steps survive the reset, except the two that described the dropped body.
  Headers kept = a.headers();
  a.Reset();
  a.Header() = std::move(kept);
  a.Header().Del("Content-Type");
  a.Header().Del("Content-Length");
  a.WriteHeader(500);
  a.WriteHeaderNow();
  ex.Abort();
}

}  // namespace brenvix::http
