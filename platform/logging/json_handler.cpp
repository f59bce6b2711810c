#include "platform/logging/json_handler.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "platform/core/duration.h"
#include "platform/core/json_writer.h"
#include "platform/core/no_destructor.h"

namespace brenvix::logging {
namespace {

std::mutex& ProcessLogLock() {
  static NoDestructor<std::mutex> mu;  // threads may log while the process exits
  return *mu;
}

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  Status Write(std::string_view line) const override {
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("write /dev/fd/{}: {}", fd_, std::strerror(errno));
      }
      line.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
  }

 private:
  int fd_;
};

// "<time> write error: <cause>", for a line that could not be written.
void ReportWriteError(const Output& to, TimePoint time, format::ZoneOffset zone, const Error& e) {
  std::string msg = format::PlainTime(time, zone);
  msg += " write error: ";
  msg += e.Message();
  msg += '\n';
  std::lock_guard lock(ProcessLogLock());
  (void)to.Write(msg);
}

struct Encoder {
  bool debug;
  Level min_level;
  std::shared_ptr<const Output> output;
  std::shared_ptr<const Output> error_output;
  format::ZoneOffset zone;
};

bool IsGroup(const Value& v) { return std::holds_alternative<Value::Group>(v.get()); }
const Value::Group& GroupOf(const Value& v) { return std::get<Value::Group>(v.get()); }

// Cleans a list of attributes into unique keys: drops empty keys, empty
// values and empty groups, lifts groups with empty keys, and merges equal
// keys (later wins; groups merge).
void Insert(std::vector<Attr>& out, Attr a);

void InsertAll(std::vector<Attr>& out, const std::vector<Attr>& in) {
  for (const Attr& a : in) Insert(out, a);
}

std::vector<Attr> Clean(const std::vector<Attr>& in) {
  std::vector<Attr> out;
  out.reserve(in.size());
  InsertAll(out, in);
  return out;
}

void Insert(std::vector<Attr>& out, Attr a) {
  if (IsGroup(a.value)) {
    if (a.key.empty()) {
      InsertAll(out, GroupOf(a.value));
      return;
    }
    std::vector<Attr> members = Clean(GroupOf(a.value));
    if (members.empty()) return;
    a.value = Value(std::move(members));
  } else if (a.key.empty() || a.value.IsEmpty()) {
    return;
  }
  auto same = std::find_if(out.begin(), out.end(), [&](const Attr& o) { return o.key == a.key; });
  if (same == out.end()) {
    out.push_back(std::move(a));
    return;
  }
  if (IsGroup(same->value) && IsGroup(a.value)) {
    std::vector<Attr> merged = GroupOf(same->value);
    const Value::Group& later = GroupOf(a.value);
    merged.insert(merged.end(), later.begin(), later.end());
    same->value = Value(Clean(merged));
  } else {
    same->value = std::move(a.value);
  }
}

bool HasGroup(const std::vector<Attr>& attrs) {
  return std::any_of(attrs.begin(), attrs.end(), [](const Attr& a) { return IsGroup(a.value); });
}

// Insert for lists without groups, keeping pointers: the same keys, values
// and order.
void InsertFlat(std::vector<const Attr*>& out, const std::vector<Attr>& in) {
  for (const Attr& a : in) {
    if (a.key.empty() || a.value.IsEmpty()) continue;
    auto same =
        std::find_if(out.begin(), out.end(), [&](const Attr* o) { return o->key == a.key; });
    if (same == out.end()) {
      out.push_back(&a);
    } else {
      *same = &a;
    }
  }
}

// Roughly the room the attributes take in a line, so that it is sized once.
std::size_t EstimatedSize(const std::vector<const Attr*>& attrs) {
  std::size_t n = 0;
  for (const Attr* a : attrs) {
    n += a->key.size() + 24;
    if (const auto* s = std::get_if<std::string>(&a->value.get())) {
      n += s->size();
    } else if (const auto* ref = std::get_if<TextRef>(&a->value.get())) {
      n += ref->text.size();
    }
  }
  return n;
}

void AppendNumber(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
  } else if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
  } else {
    json::AppendDouble(out, d);
  }
}

// No cut: texts are written whole.
constexpr std::size_t kWhole = std::string_view::npos;

// `s` cut to at most `cap` bytes, not inside a UTF-8 sequence.
std::string_view CutText(std::string_view s, std::size_t cap) {
  if (s.size() <= cap) return s;
  std::size_t n = cap;
  while (n > 0 && cap - n < 3 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

void AppendText(std::string& out, std::string_view s, std::size_t cap) {
  format::AppendQuoted(out, CutText(s, cap));
}

void AppendValue(std::string& out, const Encoder& enc, std::string_view key, const Value& v,
                 int depth, std::size_t cap = kWhole);

void AppendObject(std::string& out, const Encoder& enc, const Value::Group& members, int depth,
                  std::size_t cap) {
  std::vector<const Attr*> sorted;
  sorted.reserve(members.size());
  for (const Attr& a : members) sorted.push_back(&a);
  std::sort(sorted.begin(), sorted.end(),
            [](const Attr* a, const Attr* b) { return a->key < b->key; });
  out += '{';
  bool first = true;
  for (const Attr* a : sorted) {
    if (!first) out += ',';
    first = false;
    format::AppendQuoted(out, a->key);
    out += ':';
    AppendValue(out, enc, a->key, a->value, depth + 1, cap);
  }
  out += '}';
}

// `depth` is 0 for top-level attributes, 1 for members of a group, ...;
// texts are cut at `cap` bytes.
void AppendValue(std::string& out, const Encoder& enc, std::string_view key, const Value& v,
                 int depth, std::size_t cap) {
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, Value::Empty>) {
          out += "null";
        } else if constexpr (std::is_same_v<T, std::string>) {
          AppendText(out, x, cap);
        } else if constexpr (std::is_same_v<T, TextRef>) {
          AppendText(out, x.text, cap);
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t>) {
          out += std::to_string(x);
        } else if constexpr (std::is_same_v<T, double>) {
          AppendNumber(out, x);
        } else if constexpr (std::is_same_v<T, bool>) {
          out += x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, Duration>) {
          if (depth > 0) {
            out += std::to_string(x.count());
          } else if (enc.debug) {
            format::AppendQuoted(out, FormatDuration(x));
          } else {
            AppendNumber(out, static_cast<double>(x.count()) / 1e9);
          }
        } else if constexpr (std::is_same_v<T, TimePoint>) {
          out += '"';
          if (depth > 0) {
            format::AppendTimeNano(out, x, enc.zone);
          } else {
            format::AppendTime(out, x, enc.zone);
          }
          out += '"';
        } else if constexpr (std::is_same_v<T, Value::Strings>) {
          out += '[';
          for (std::size_t i = 0; i < x.size(); ++i) {
            if (i > 0) out += ',';
            AppendText(out, x[i], cap);
          }
          out += ']';
        } else if constexpr (std::is_same_v<T, Value::Group>) {
          AppendObject(out, enc, x, depth, cap);
        } else if constexpr (std::is_same_v<T, Value::ErrorObject>) {
          if (depth <= 1 && (key == "error" || key == "err")) {
            out += "{\"error\":";
            AppendText(out, x.error.Message(), cap);
            out += ",\"kind\":";
            AppendText(out, x.kind.empty() ? std::string_view("Error") : x.kind, cap);
            out += ",\"stack\":null}";
          } else {
            AppendText(out, x.error.Message(), cap);
          }
        }
      },
      v.get());
}

std::string_view LevelName(Level level, bool upper) {
  switch (level) {
    case Level::kDebug:
      return upper ? "DEBUG" : "debug";
    case Level::kInfo:
      return upper ? "INFO" : "info";
    case Level::kWarn:
      return upper ? "WARN" : "warn";
    case Level::kError:
      return upper ? "ERROR" : "error";
  }
  return upper ? "INFO" : "info";  // a level that is none of the four
}

Attr Nest(const std::vector<std::string>& groups, std::vector<Attr> attrs) {
  Attr inner{"", Value(std::move(attrs))};
  for (auto it = groups.rbegin(); it != groups.rend(); ++it) {
    inner = Attr{*it, Value(Value::Group{std::move(inner)})};
  }
  return inner;
}

// A line buffer grown past this for one long line is let go after it.
constexpr std::size_t kKeptLineRoom = 64u << 10;

// The quoted caller of a thread's last line: a call site tends to log again
// and again. A record's file is std::source_location's, which lives as long
// as the program, so where it lies tells the file.
const std::string& QuotedCaller(std::string_view file, std::uint32_t line) {
  struct Last {
    bool set = false;
    std::string_view file;
    std::uint32_t line = 0;
    std::string quoted;
  };
  thread_local Last last;
  if (!last.set || file.data() != last.file.data() || file.size() != last.file.size() ||
      line != last.line) {
    std::string caller;
    format::AppendCaller(caller, file, line);
    last.set = true;
    last.file = file;
    last.line = line;
    last.quoted.clear();
    format::AppendQuoted(last.quoted, caller);
  }
  return last.quoted;
}

class JSONHandler : public Handler {
 public:
  explicit JSONHandler(std::shared_ptr<const Encoder> enc) : enc_(std::move(enc)) {}

  bool Enabled(const Context&, Level level) const override { return level >= enc_->min_level; }

  void Handle(const Context&, const Record& record) const override {
    const Encoder& enc = *enc_;
    // Flat lists (the usual case) are cleaned by pointer, copying nothing;
    // groups go through the full cleaning, which copies each attribute once.
    std::vector<Attr> owned;
    thread_local std::vector<const Attr*> attrs;
    attrs.clear();
    if (!HasGroup(attrs_) &&
        (record.attrs.empty() || (groups_.empty() && !HasGroup(record.attrs)))) {
      InsertFlat(attrs, attrs_);
      InsertFlat(attrs, record.attrs);
    } else {
      owned.reserve(attrs_.size() + record.attrs.size());
      InsertAll(owned, attrs_);
      if (!record.attrs.empty()) {
        if (groups_.empty()) {
          InsertAll(owned, record.attrs);
        } else {
          Insert(owned, Nest(groups_, record.attrs));
        }
      }
      for (const Attr& a : owned) attrs.push_back(&a);
    }

    const std::string& caller = QuotedCaller(record.file, record.line);
    // Built in a buffer of the thread's own, which keeps its room from line
    // to line; the output copies what it keeps.
    thread_local std::string line;
    line.clear();
    line.reserve(64 + record.message.size() + caller.size() + EstimatedSize(attrs));
    Build(line, record, caller, attrs, kWhole, {});
    if (line.size() > kMaxLineBytes) Cut(line, record, caller, attrs);

    Status st = enc.output->Take(line, record.level);
    if (line.capacity() > kKeptLineRoom) line = std::string();
    if (!st) ReportWriteError(*enc.error_output, record.time, enc.zone, st.error());
  }

  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    // Copied, not moved: a copy owns text the caller only lent.
    if (groups_.empty()) {
      h->attrs_.insert(h->attrs_.end(), attrs.begin(), attrs.end());
    } else {
      h->attrs_.push_back(Nest(groups_, attrs));
    }
    h->WriteAttrsText();
    return h;
  }

  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    auto h = std::make_shared<JSONHandler>(*this);
    if (!name.empty()) h->groups_.push_back(std::move(name));
    return h;
  }

 private:
  // Appends the line, its texts cut at `cap` bytes, with `tail` after the
  // attributes.
  void Build(std::string& line, const Record& record, const std::string& caller,
             const std::vector<const Attr*>& attrs, std::size_t cap, std::string_view tail) const {
    const Encoder& enc = *enc_;
    line += enc.debug ? "{\"L\":\"" : "{\"level\":\"";
    line += LevelName(record.level, enc.debug);
    line += enc.debug ? "\",\"T\":\"" : "\",\"ts\":\"";
    format::AppendTime(line, record.time, enc.zone);
    line += enc.debug ? "\",\"C\":" : "\",\"caller\":";
    line += caller;
    line += enc.debug ? ",\"M\":" : ",\"msg\":";
    AppendText(line, record.message, cap);
    for (const Attr* a : attrs) {
      if (cap == kWhole) {
        if (const std::string* text = AttrText(a)) {
          line += *text;
          continue;
        }
      } else if (a->key == kTruncatedKey) {
        continue;  // the mark takes its place
      }
      line += ',';
      format::AppendQuoted(line, a->key);
      line += ':';
      AppendValue(line, enc, a->key, a->value, 0, cap);
    }
    line += tail;
    line += "}\n";
  }

  // A line past kMaxLineBytes (a client's megabyte in a request's field):
  // built again with its texts cut shorter until it fits, and marked with
  // the size it had. Whatever the attributes, the last try fits: the
  // message, cut, without them.
  void Cut(std::string& line, const Record& record, const std::string& caller,
           const std::vector<const Attr*>& attrs) const {
    std::string tail = ",\"";
    tail += kTruncatedKey;
    tail += "\":";
    tail += std::to_string(line.size());
    for (std::size_t cap = kMaxLineBytes / 4; cap >= 16; cap /= 4) {
      line.clear();
      Build(line, record, caller, attrs, cap, tail);
      if (line.size() <= kMaxLineBytes) return;
    }
    line.clear();
    Build(line, record, caller, {}, kMaxLineBytes / 8, tail);
  }

  static constexpr std::string_view kTruncatedKey = "truncated";

  // The text ,"key":value of each attribute of With, for lines that take
  // them as they are (no groups); empty for a time, whose zone offset is
  // looked up as each line is written.
  void WriteAttrsText() {
    attrs_text_.clear();
    if (HasGroup(attrs_)) return;
    for (const Attr& a : attrs_) {
      std::string text;
      if (!std::holds_alternative<TimePoint>(a.value.get())) {
        text += ',';
        format::AppendQuoted(text, a.key);
        text += ':';
        AppendValue(text, *enc_, a.key, a.value, 0);
      }
      attrs_text_.push_back(std::move(text));
    }
  }
  const std::string* AttrText(const Attr* a) const {
    std::less<const Attr*> before;
    if (attrs_text_.empty() || before(a, attrs_.data()) ||
        !before(a, attrs_.data() + attrs_.size())) {
      return nullptr;
    }
    const std::string& text = attrs_text_[static_cast<std::size_t>(a - attrs_.data())];
    return text.empty() ? nullptr : &text;
  }

  std::shared_ptr<const Encoder> enc_;
  std::vector<Attr> attrs_;  // of With, already nested under the groups open then
  std::vector<std::string> attrs_text_;
  std::vector<std::string> groups_;
};

}  // namespace

namespace {

// A queued line, its text right behind it in the same allocation. Made by
// the logging thread from memory it has just used itself, and freed by the
// writer.
struct LineNode {
  LineNode* next = nullptr;
  std::size_t size = 0;
  const char* text() const { return reinterpret_cast<const char*>(this + 1); }
};

LineNode* NewLineNode(std::string_view line) {
  auto block = std::make_unique_for_overwrite<std::byte[]>(sizeof(LineNode) + line.size());
  LineNode* node = std::construct_at(reinterpret_cast<LineNode*>(block.get()));
  node->size = line.size();
  std::memcpy(node + 1, line.data(), line.size());
  block.release();  // freed by DeleteAll
  return node;
}

void DeleteAll(LineNode* n) {
  while (n != nullptr) {
    std::unique_ptr<std::byte[]> block(reinterpret_cast<std::byte*>(std::exchange(n, n->next)));
  }
}

// The writer's batch buffer is let go of past this, after a burst.
constexpr std::size_t kKeptBatchRoom = 1u << 20;

// While lines keep coming, the writer wakes every kGather and writes all
// that came meanwhile: a wake-up costs more than writing dozens of lines.
constexpr auto kGather = std::chrono::milliseconds(4);

}  // namespace

// Lines are pushed onto a lock-free stack, newest first; the writer takes
// the whole stack at once and writes it oldest first. While lines keep
// coming it writes a batch every kGather instead of being woken per line.
struct BackgroundFdOutput::State {
  // Written for every line: a cache line of their own.
  alignas(64) std::atomic<LineNode*> head{nullptr};
  std::atomic<std::size_t> pending{0};           // bytes queued, not yet written
  std::atomic<bool> idle{false};                 // the writer waits for wake
  alignas(64) std::atomic<bool> running{false};  // started has run
  std::size_t max_pending = kMaxPending;
  DropReport on_dropped;
  std::once_flag started;
  std::mutex mu;  // the hand-over of idle
  std::condition_variable wake;
  std::mutex writing;  // one batch at a time, in order
  std::string batch;   // under writing; kept for its room
  // Lines dropped since the last report, and when the first of them was;
  // touched only while the output is behind.
  alignas(64) std::atomic<std::uint64_t> dropped{0};
  std::mutex drops_mu;
  DroppedLines drops;  // under drops_mu
  std::chrono::steady_clock::time_point first_drop;

  ~State() { DeleteAll(head.exchange(nullptr)); }
};

Status Output::Take(std::string_view line, Level) const {
  std::lock_guard lock(ProcessLogLock());
  return Write(line);
}

BackgroundFdOutput::BackgroundFdOutput(int fd, std::size_t max_pending, DropReport on_dropped)
    : fd_(fd), state_(std::make_shared<State>()) {
  state_->max_pending = max_pending;
  state_->on_dropped = std::move(on_dropped);
}

Status BackgroundFdOutput::Write(std::string_view line) const { return Take(line, Level::kInfo); }

namespace {

std::size_t LevelIndex(Level level) {
  if (level < Level::kInfo) return 0;
  if (level < Level::kWarn) return 1;
  if (level < Level::kError) return 2;
  return 3;
}

}  // namespace

Status BackgroundFdOutput::Take(std::string_view line, Level level) const {
  State& s = *state_;
  // call_once alone sets thread-locals on every call, also once done.
  if (!s.running.load(std::memory_order_acquire)) {
    std::call_once(s.started, [&] {
      std::thread([state = state_, fd = fd_] { Flusher(state, fd); }).detach();
      s.running.store(true, std::memory_order_release);
    });
  }
  // A line alone is always taken, however long; the reserve is for the
  // short lines that say something went wrong.
  const bool reserved = level >= Level::kWarn && line.size() <= kMaxReservedLine;
  const std::size_t bound = reserved ? s.max_pending : s.max_pending - s.max_pending / 4;
  const std::size_t before = s.pending.fetch_add(line.size(), std::memory_order_relaxed);
  if (before != 0 && before + line.size() > bound) {
    // Far behind (the reader has stopped): no caller waits for the output,
    // so the line is dropped and counted; the writer reports the count
    // once it writes again.
    s.pending.fetch_sub(line.size(), std::memory_order_relaxed);
    std::lock_guard lock(s.drops_mu);
    if (s.drops.total++ == 0) s.first_drop = std::chrono::steady_clock::now();
    ++s.drops.by_level[LevelIndex(level)];
    s.dropped.store(s.drops.total, std::memory_order_relaxed);
    return {};
  }
  LineNode* node = NewLineNode(line);  // the stack owns it until the writer takes it
  node->next = s.head.load(std::memory_order_relaxed);
  while (!s.head.compare_exchange_weak(node->next, node)) {
  }
  // Pairs with the writer's store of idle and its look at head: one of the
  // two sees the other.
  if (s.idle.load()) {
    std::lock_guard lock(s.mu);
    if (s.idle.exchange(false)) s.wake.notify_one();
  }
  return {};
}

// Writes what is queued; false when nothing was.
bool BackgroundFdOutput::WriteBatch(State& s, int fd, bool at_exit) {
  std::unique_lock writing(s.writing, std::defer_lock);
  if (!at_exit) {
    writing.lock();
  } else {
    // A writer stuck on a full pipe must not hold the process's exit for
    // long (2 s at most).
    for (int i = 0; i < 2000 && !writing.try_lock(); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  LineNode* newest = s.head.exchange(nullptr, std::memory_order_acquire);
  if (newest == nullptr) return false;
  std::size_t bytes = 0;
  for (const LineNode* n = newest; n != nullptr; n = n->next) bytes += n->size;
  // At exit past a stuck writer, which holds the state's batch.
  std::string unlocked;
  std::string& batch = writing.owns_lock() ? s.batch : unlocked;
  batch.resize_and_overwrite(bytes, [&](char* out, std::size_t) {
    std::size_t end = bytes;  // filled from the back: the oldest line first
    for (const LineNode* n = newest; n != nullptr; n = n->next) {
      end -= n->size;
      std::memcpy(out + end, n->text(), n->size);
    }
    return bytes;
  });
  DeleteAll(newest);
  if (auto st = FdOutput(fd).Write(batch); !st) {
    ReportWriteError(FdOutput(STDERR_FILENO), SystemClock().Now(), std::nullopt, st.error());
  }
  if (batch.capacity() > kKeptBatchRoom) batch = std::string();
  s.pending.fetch_sub(bytes, std::memory_order_relaxed);
  return true;
}

// After a batch has gone out: the lines dropped before it, if any.
void BackgroundFdOutput::ReportDrops(State& s) {
  if (s.dropped.load(std::memory_order_relaxed) == 0) return;
  DroppedLines lines;
  Duration over{};
  {
    std::lock_guard lock(s.drops_mu);
    lines = std::exchange(s.drops, {});
    s.dropped.store(0, std::memory_order_relaxed);
    over = std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - s.first_drop);
  }
  if (lines.total == 0 || !s.on_dropped) return;
  try {
    s.on_dropped(lines, over);
  } catch (...) {
  }
}

void BackgroundFdOutput::Flush() const { (void)WriteBatch(*state_, fd_, /*at_exit=*/true); }

void BackgroundFdOutput::Flusher(std::shared_ptr<State> state, int fd) {
  State& s = *state;
  while (true) {
    if (WriteBatch(s, fd, /*at_exit=*/false)) {
      ReportDrops(s);
      std::this_thread::sleep_for(kGather);
      continue;
    }
    std::unique_lock lock(s.mu);
    s.idle.store(true);
    if (s.head.load() != nullptr) {
      s.idle.store(false);
      continue;
    }
    s.wake.wait(lock, [&] { return !s.idle.load(); });
  }
}

Attr DroppedByLevel(const DroppedLines& lines) {
  std::vector<Attr> counts;
  for (std::size_t i = 0; i < lines.by_level.size(); ++i) {
    if (lines.by_level[i] == 0) continue;
    static constexpr Level kLevels[] = {Level::kDebug, Level::kInfo, Level::kWarn, Level::kError};
    counts.push_back({std::string(LevelName(kLevels[i], true)), lines.by_level[i]});
  }
  return Group("by_level", std::move(counts));
}

namespace {

BackgroundFdOutput& StdoutWriter() {
  static NoDestructor<BackgroundFdOutput> out(
      STDOUT_FILENO, BackgroundFdOutput::kMaxPending, [](const DroppedLines& lines, Duration over) {
        GetLogger().Warn("log output fell behind; lines were dropped",
                         {{"dropped", lines.total}, {"over", over}, DroppedByLevel(lines)});
      });
  return *out;
}

}  // namespace

std::shared_ptr<const Output> StdoutOutput() {
  static NoDestructor<std::shared_ptr<const Output>> out(
      std::shared_ptr<const Output>(std::shared_ptr<const Output>(), &StdoutWriter()));
  return *out;
}

void FlushStdout() { StdoutWriter().Flush(); }

std::shared_ptr<const Output> StderrOutput() {
  static NoDestructor<std::shared_ptr<const Output>> out(std::make_shared<FdOutput>(STDERR_FILENO));
  return *out;
}

std::shared_ptr<const Handler> NewJSONHandler(JSONOptions opts) {
  auto enc = std::make_shared<Encoder>(Encoder{
      opts.debug,
      opts.debug ? Level::kDebug : Level::kInfo,
      opts.output ? opts.output : StdoutOutput(),
      opts.error_output ? opts.error_output : StderrOutput(),
      opts.zone,
  });
  return std::make_shared<JSONHandler>(std::move(enc));
}

Logger NewJSONLoggerWithOptions(JSONOptions opts, std::vector<Attr> attrs, Clock* clock) {
  Logger base(NewContextHandler(NewJSONHandler(std::move(opts))), clock);
  return base.With(std::move(attrs));
}

Logger NewJSONLogger(bool debug, std::vector<Attr> attrs) {
  return NewJSONLoggerWithOptions(JSONOptions{.debug = debug}, std::move(attrs));
}

}  // namespace brenvix::logging
