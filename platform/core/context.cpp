#include "platform/core/context.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/blocking.h"
#include "platform/core/no_destructor.h"
#include "platform/core/saturating.h"

namespace brenvix {

// Never destroyed: detached tasks may end their contexts while the process exits.
const Error& ErrContextCanceled() {
  static NoDestructor<const Error> e("context canceled");
  return *e;
}

const Error& ErrContextDeadlineExceeded() {
  static NoDestructor<const Error> e("context deadline exceeded");
  return *e;
}

namespace {

// One OnDone callback. Its own (recursive) lock serialises running the
// callback against unsubscribing, so that a Subscription's destructor does
// not return while the callback still runs on another thread; the callback
// may drop its own subscription.
struct Slot {
  std::recursive_mutex mu;
  std::function<void()> fn;
  bool removed = false;

  void Run() {
    std::lock_guard lock(mu);
    if (removed) return;
    removed = true;
    try {
      fn();
    } catch (...) {
      // Nothing may escape into whoever happened to end the context.
    }
  }
};

// The cancellation state of one cancellable context. Value contexts share
// their parent's state.
struct CancelState {
  std::mutex mu;
  std::condition_variable cv;
  std::atomic<bool> done{false};
  std::optional<Error> err;  // written once, before `done` is set
  std::map<std::uint64_t, std::shared_ptr<Slot>> slots;
  std::uint64_t next_id = 0;
  std::shared_ptr<Timer> timer;
  // Our entry in the parent's slots, removed when we end or go away.
  std::weak_ptr<CancelState> parent;
  std::uint64_t parent_slot = 0;
  bool linked = false;

  ~CancelState() {
    if (timer) timer->Stop();
    Unlink();
  }

  // Registers `slot`; false if already ended (the caller runs it itself).
  bool Add(const std::shared_ptr<Slot>& slot, std::uint64_t* id) {
    std::lock_guard lock(mu);
    if (done.load(std::memory_order_relaxed)) return false;
    *id = next_id++;
    slots.emplace(*id, slot);
    return true;
  }

  void Remove(std::uint64_t id) {
    std::shared_ptr<Slot> gone;  // its callback may own contexts: drop it unlocked
    std::lock_guard lock(mu);
    auto it = slots.find(id);
    if (it == slots.end()) return;
    gone = std::move(it->second);
    slots.erase(it);
  }

  void Unlink() {
    if (!linked) return;
    linked = false;
    if (auto p = parent.lock()) p->Remove(parent_slot);
  }

  void End(const Error& reason) {
    std::map<std::uint64_t, std::shared_ptr<Slot>> to_run;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      if (done.load(std::memory_order_relaxed)) return;
      err = reason;
      done.store(true, std::memory_order_release);
      to_run.swap(slots);
      t = std::move(timer);
    }
    cv.notify_all();
    if (t) t->Stop();
    for (auto& [id, slot] : to_run) slot->Run();
    Unlink();
  }

  std::optional<Error> Reason() const {
    if (!done.load(std::memory_order_acquire)) return std::nullopt;
    return err;
  }
};

}  // namespace

struct Context::Node {
  std::shared_ptr<const Node> parent;
  std::shared_ptr<CancelState> cancel;  // null: never ends
  std::optional<TimePoint> deadline;
  bool has_value = false;
  std::string key;
  std::any value;
};

struct CancelFunc::Impl {
  std::weak_ptr<CancelState> state;
};

void CancelFunc::operator()() const {
  if (!impl_) return;
  if (auto s = impl_->state.lock()) s->End(ErrContextCanceled());
}

struct Context::Subscription::Impl {
  std::weak_ptr<CancelState> state;
  std::uint64_t id = 0;
  std::shared_ptr<Slot> slot;

  ~Impl() {
    if (auto s = state.lock()) s->Remove(id);
    // Waits for a callback running on another thread to finish.
    std::lock_guard lock(slot->mu);
    slot->removed = true;
  }
};

Context::Subscription& Context::Subscription::operator=(Subscription&& other) noexcept {
  impl_ = std::move(other.impl_);
  return *this;
}

Context::Subscription::~Subscription() = default;

Context Context::Background() {
  static const std::shared_ptr<Node> root = std::make_shared<Node>();
  return Context(root);
}

namespace {

// A child of `parent` with its own cancellation state, linked so that the
// parent's end ends it too.
std::shared_ptr<CancelState> NewLinkedState(const std::shared_ptr<CancelState>& parent) {
  auto state = std::make_shared<CancelState>();
  if (!parent) return state;
  auto slot = std::make_shared<Slot>();
  std::weak_ptr<CancelState> weak_child = state;
  std::weak_ptr<CancelState> weak_parent = parent;
  slot->fn = [weak_child, weak_parent] {
    auto c = weak_child.lock();
    auto p = weak_parent.lock();
    if (!c || !p) return;
    if (auto reason = p->Reason()) c->End(*reason);
  };
  std::uint64_t id = 0;
  if (parent->Add(slot, &id)) {
    state->parent = parent;
    state->parent_slot = id;
    state->linked = true;
  } else {
    state->End(*parent->Reason());
  }
  return state;
}

}  // namespace

Context Context::WithCancel(CancelFunc* cancel) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = node_->deadline;
  node->cancel = NewLinkedState(node_->cancel);
  if (cancel) {
    *cancel = CancelFunc(std::make_shared<CancelFunc::Impl>(CancelFunc::Impl{node->cancel}));
  }
  return Context(std::move(node));
}

Context Context::WithDeadline(TimePoint deadline, CancelFunc* cancel, Clock& clock) const {
  if (node_->deadline && *node_->deadline <= deadline) return WithCancel(cancel);
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = deadline;
  node->cancel = NewLinkedState(node_->cancel);
  if (cancel) {
    *cancel = CancelFunc(std::make_shared<CancelFunc::Impl>(CancelFunc::Impl{node->cancel}));
  }
  Duration left = SaturatingSub(deadline, clock.Now());
  if (left.count() <= 0) {
    node->cancel->End(ErrContextDeadlineExceeded());
  } else if (!node->cancel->done.load(std::memory_order_acquire)) {
    std::weak_ptr<CancelState> weak = node->cancel;
    auto timer = clock.AfterFunc(left, [weak] {
      if (auto s = weak.lock()) s->End(ErrContextDeadlineExceeded());
    });
    std::unique_lock lock(node->cancel->mu);
    if (node->cancel->done.load(std::memory_order_relaxed)) {
      lock.unlock();
      timer->Stop();
    } else {
      node->cancel->timer = std::move(timer);
    }
  }
  return Context(std::move(node));
}

Context Context::WithTimeout(Duration d, CancelFunc* cancel, Clock& clock) const {
  return WithDeadline(SaturatingAdd(clock.Now(), d), cancel, clock);
}

Context Context::WithDeadlineNoTimer(TimePoint deadline, Clock& clock) const {
  const bool parent_first = node_->deadline && *node_->deadline <= deadline;
  // Already past: a context of its own that has ended.
  if (!parent_first && SaturatingSub(deadline, clock.Now()).count() <= 0) {
    return WithDeadline(deadline, nullptr, clock);
  }
  // Ending only with the parent, it shares the parent's state.
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = parent_first ? node_->deadline : deadline;
  node->cancel = node_->cancel;
  return Context(std::move(node));
}

Context Context::WithValue(std::string key, std::any value) const {
  auto node = std::make_shared<Node>();
  node->parent = node_;
  node->deadline = node_->deadline;
  node->cancel = node_->cancel;
  node->has_value = true;
  node->key = std::move(key);
  node->value = std::move(value);
  return Context(std::move(node));
}

bool Context::Done() const {
  return node_->cancel && node_->cancel->done.load(std::memory_order_acquire);
}

std::optional<Error> Context::Err() const {
  if (!node_->cancel) return std::nullopt;
  return node_->cancel->Reason();
}

std::optional<TimePoint> Context::Deadline() const { return node_->deadline; }

const std::any* Context::Value(std::string_view key) const {
  for (const Node* n = node_.get(); n != nullptr; n = n->parent.get()) {
    if (n->has_value && n->key == key) return &n->value;
  }
  return nullptr;
}

Context::Subscription Context::OnDone(std::function<void()> f) const {
  Subscription sub;
  if (!node_->cancel) return sub;  // never ends, so never runs
  auto slot = std::make_shared<Slot>();
  slot->fn = std::move(f);
  std::uint64_t id = 0;
  if (!node_->cancel->Add(slot, &id)) {
    slot->Run();
    return sub;
  }
  sub.impl_ = std::make_shared<Subscription::Impl>();
  sub.impl_->state = node_->cancel;
  sub.impl_->id = id;
  sub.impl_->slot = std::move(slot);
  return sub;
}

Status Context::WaitFor(Duration d) const {
  if (auto st = CheckBlocking("Context::WaitFor"); !st) return st;
  if (!node_->cancel) {
    std::this_thread::sleep_for(d);
    return {};
  }
  CancelState& s = *node_->cancel;
  std::unique_lock lock(s.mu);
  if (!s.cv.wait_for(lock, d, [&] { return s.done.load(std::memory_order_relaxed); })) return {};
  lock.unlock();
  return Fail(Err().value_or(ErrContextCanceled()));
}

}  // namespace brenvix
