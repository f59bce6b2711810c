#include "platform/http/exchange.h"

#include <cstdio>
#include <exception>
#include <thread>

#include "platform/http/connection_state.h"

namespace brenvix::http {

Exchange::Exchange(std::shared_ptr<Request> request, Context ctx, std::shared_ptr<Runtime> runtime)
    : request_(std::move(request)),
      ctx_(std::move(ctx)),
      runtime_(std::move(runtime)),
      // Not owning: the answer lives and dies with the exchange.
      writer_(std::shared_ptr<ResponseWriter>(), &answer_) {}

namespace {

void RunDelivered(const Exchange::DeliveredFunc& f, Exchange& ex, const Delivery& d) {
  try {
    f(ex, d);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "http: delivery callback failed: %s\n", e.what());
  } catch (...) {
    std::fprintf(stderr, "http: delivery callback failed\n");
  }
}

}  // namespace

Exchange::~Exchange() {
  if (delivery_state_.load(std::memory_order_acquire) != kWaiting) return;
  RunDelivered(on_delivered_, *this,
               Delivery{.sent = false, .failure = "the connection ended before the answer"});
}

void Exchange::OnDelivered(DeliveredFunc f) {
  if (!origin_.expired()) {
    if (auto origin = origin_.lock()) {
      origin->OnDelivered([twin = shared_from_this(), f = std::move(f)](
                              Exchange&, const Delivery& d) { f(*twin, d); });
      return;
    }
  }
  if (SwapDeliveryState(kRegistering) == kDelivered) {
    RunDelivered(f, *this, delivery_);
    return;
  }
  if (on_delivered_) {
    on_delivered_ = [first = std::move(on_delivered_), then = std::move(f)](Exchange& ex,
                                                                            const Delivery& d) {
      RunDelivered(first, ex, d);
      then(ex, d);
    };
  } else {
    on_delivered_ = std::move(f);
  }
  delivery_state_.store(kWaiting, std::memory_order_release);
}

void Exchange::Delivered(Delivery d) {
  if (delivery_state_.load(std::memory_order_acquire) == kDelivered) return;
  // Read by callbacks only once they see kDelivered, set below.
  delivery_ = std::move(d);
  if (SwapDeliveryState(kDelivered) == kWaiting) {
    DeliveredFunc f = std::move(on_delivered_);
    RunDelivered(f, *this, delivery_);
  }
}

int Exchange::SwapDeliveryState(int to) {
  int state = delivery_state_.load(std::memory_order_acquire);
  while (true) {
    if (state == kDelivered) return state;
    if (state == kRegistering) {
      std::this_thread::yield();
      state = delivery_state_.load(std::memory_order_acquire);
      continue;
    }
    if (delivery_state_.compare_exchange_weak(state, to, std::memory_order_acq_rel)) return state;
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
  if (auto ex = std::move(ex_)) ex->Release();
}

Exchange::Suspension Exchange::Suspend() {
  pending_.fetch_add(1, std::memory_order_relaxed);
  return Suspension(shared_from_this());
}

void Exchange::Defer(std::function<void(Exchange&)> f) {
  std::lock_guard lock(defer_mu_);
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
  if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) Finish();
}

void Exchange::Finish() {
  std::vector<std::function<void(Exchange&)>> deferred;
  {
    std::lock_guard lock(defer_mu_);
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
