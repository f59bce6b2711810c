/*
 * Carries a logging call from a Logger to its chain of handlers. The level calls go through Log,
 * which asks the handler whether the level is enabled, fills a record kept per thread and passes
 * it to Handle; With and WithGroup leave their logger as it is and return one with a derived
 * handler. A process-wide logger behind a mutex is handed out as copies that share its handler,
 * and also takes plain text from libraries and reports of blocking calls.
 */
#include "platform/logging/logger.h"

#include <mutex>
#include <optional>

#include "platform/core/blocking.h"
#include "platform/core/no_destructor.h"

namespace brenvix::logging {
namespace {

// Borrowed text becomes a string of its own in a copy.
Value::Variant Owned(const Value::Variant& v) {
  if (const auto* ref = std::get_if<TextRef>(&v)) return std::string(ref->text);
  // A Group is copied member by member through Value's copy constructor, so text borrowed at any
  // depth becomes owned too.
  return v;
}

// The record a thread fills for each of its lines, so that the message
// keeps its room; a handler that logs in turn gets a record of its own.
class ThreadRecord {
 public:
  // The first record on a thread finds false and takes the shared one; one made while that is
  // alive finds true and uses its own.
  ThreadRecord() : nested_(std::exchange(in_use_, true)) {}
  ~ThreadRecord() {
    get().attrs.clear();  // the caller's values, some of them borrowed
    // Puts back what the constructor found: true after a nested record, so the outer one stays
    // marked as in use, and false after the outermost.
    in_use_ = nested_;
  }
  Record& get() { return nested_ ? own_ : reused_; }

 private:
  inline static thread_local bool in_use_ = false;
  inline static thread_local Record reused_;
  bool nested_;
  Record own_;
};

}  // namespace

Value::Value(Group g) : v_(std::move(g)) {}
Value::Value(const Value& other) : v_(Owned(other.v_)) {}
// The temporary is an rvalue, so this selects move assignment and does not call itself. The copy
// is finished before the old value goes, so self-assignment works and a copy that throws changes
// nothing.
Value& Value::operator=(const Value& other) { return *this = Value(other); }

Attr Group(std::string key, std::vector<Attr> attrs) {
  return Attr{std::move(key), Value(std::move(attrs))};
}

Attr ComponentAttr(std::string name) { return Attr{"component", Value(std::move(name))}; }

void Logger::Log(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
                 Loc loc) const {
  // Logging never fails towards its caller.
  try {
    // Asked before a record is taken, so a disabled level costs no filling. A logger without a
    // handler drops the line.
    if (!handler_ || !handler_->Enabled(ctx, level)) return;
    ThreadRecord record;
    Record& r = record.get();
    r.time = (clock_ ? *clock_ : SystemClock()).Now();
    r.level = level;
    r.message.assign(msg);
    r.file = loc.file_name();
    r.line = loc.line();
    // Moving a Value does not make it own its text: a TextRef stays borrowed up to Handle.
    r.attrs = std::move(attrs);
    handler_->Handle(ctx, r);
  } catch (...) {
  }
}

// Making Log's vector from the initializer list copies each Attr, so borrowed text is owned from
// here on. `loc` is passed along because Log's default would name this line instead of the
// caller's.
void Logger::Debug(std::string_view msg, Attrs attrs, Loc loc) const {
  Log(Context::Background(), Level::kDebug, msg, attrs, loc);
}
void Logger::Info(std::string_view msg, Attrs attrs, Loc loc) const {
  Log(Context::Background(), Level::kInfo, msg, attrs, loc);
}
void Logger::Warn(std::string_view msg, Attrs attrs, Loc loc) const {
  Log(Context::Background(), Level::kWarn, msg, attrs, loc);
}
void Logger::Error(std::string_view msg, Attrs attrs, Loc loc) const {
  Log(Context::Background(), Level::kError, msg, attrs, loc);
}
void Logger::DebugContext(const Context& ctx, std::string_view msg, Attrs attrs, Loc loc) const {
  Log(ctx, Level::kDebug, msg, attrs, loc);
}
void Logger::InfoContext(const Context& ctx, std::string_view msg, Attrs attrs, Loc loc) const {
  Log(ctx, Level::kInfo, msg, attrs, loc);
}
void Logger::WarnContext(const Context& ctx, std::string_view msg, Attrs attrs, Loc loc) const {
  Log(ctx, Level::kWarn, msg, attrs, loc);
}
void Logger::ErrorContext(const Context& ctx, std::string_view msg, Attrs attrs, Loc loc) const {
  Log(ctx, Level::kError, msg, attrs, loc);
}

// Needs a handler once `attrs` is not empty. The clock goes along to the derived logger.
Logger Logger::With(std::vector<Attr> attrs) const {
  if (attrs.empty()) return *this;
  return Logger(handler_->WithAttrs(std::move(attrs)), clock_);
}

Logger Logger::WithGroup(std::string name) const {
  return Logger(handler_->WithGroup(std::move(name)), clock_);
}

namespace {

// `mu` guards `logger`, which stays empty until the first GetLogger or SetLogger.
struct ProcessLogger {
  std::mutex mu;
  std::optional<Logger> logger;
};

// Never destroyed: background threads may log while the process exits.
ProcessLogger& Process() {
  static NoDestructor<ProcessLogger> p;
  return *p;
}

// Trace lines have no source place of their own: their "C" is the call in
// Put.
class DebugLogSink : public TraceSink {
 public:
  explicit DebugLogSink(Logger logger) : logger_(std::move(logger)) {}
  void Put(const Context& ctx, std::string_view text) const override {
    logger_.DebugContext(ctx, text);
  }

 private:
  Logger logger_;
};

// Adds the request id at the time of each Handle, since it belongs to the call's context and not
// to the logger. Derived handlers are wrapped again, or loggers made by With and WithGroup would
// lose the id.
class ContextHandler : public Handler {
 public:
  explicit ContextHandler(std::shared_ptr<const Handler> next) : next_(std::move(next)) {}

  bool Enabled(const Context& ctx, Level level) const override {
    return next_->Enabled(ctx, level);
  }

  void Handle(const Context& ctx, const Record& record) const override {
    const auto* id = ctx.ValueAs<std::string>(kRequestIDKey);
    if (id == nullptr) {
      next_->Handle(ctx, record);
      return;
    }
    // The record is const and belongs to the caller, so the id goes into a copy; without an id the
    // record passes on uncopied.
    Record copy = record;
    copy.attrs.push_back(Attr{"request-id", Value(*id)});
    next_->Handle(ctx, copy);
  }

  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const override {
    return std::make_shared<ContextHandler>(next_->WithAttrs(std::move(attrs)));
  }

  std::shared_ptr<const Handler> WithGroup(std::string name) const override {
    return std::make_shared<ContextHandler>(next_->WithGroup(std::move(name)));
  }

 private:
  std::shared_ptr<const Handler> next_;
};

}  // namespace

// Creation happens under the lock, so threads racing on first use all get the same handler. The
// copy returned keeps that handler even if SetLogger runs later.
Logger GetLogger() {
  ProcessLogger& p = Process();
  std::lock_guard lock(p.mu);
  if (!p.logger) p.logger = NewJSONLogger(true, {Attr{"service", "token-issuer"}});
  return *p.logger;
}

void SetLogger(Logger logger) {
  ProcessLogger& p = Process();
  std::lock_guard lock(p.mu);
  p.logger = std::move(logger);
}

void ReportBlockingCalls() {
  // Fetches the logger at each report, so one set after this call is used too.
  SetBlockingReporter([](std::string_view primitive) {
    GetLogger().Error("blocking call on an I/O thread", {{"primitive", primitive}});
  });
}

std::shared_ptr<const Handler> NewContextHandler(std::shared_ptr<const Handler> next) {
  return std::make_shared<ContextHandler>(std::move(next));
}

std::shared_ptr<const TraceSink> NewDebugLogSink(Logger logger) {
  return std::make_shared<DebugLogSink>(std::move(logger));
}

void LogPlainText(std::string_view text) {
  // Drops one line feed at most: "a\n\n" keeps its first. back() must not be called on empty text.
  if (!text.empty() && text.back() == '\n') text.remove_suffix(1);
  // This copy keeps the handler alive while `h` points to it, even if another thread replaces the
  // process logger meanwhile.
  Logger logger = GetLogger();
  const auto* h = logger.handler().get();
  if (!h || !h->Enabled(Context::Background(), Level::kInfo)) return;
  try {
    // Built here and not through Log, which would fill in a source position; `file` and `line`
    // keep their empty defaults.
    Record r;
    r.time = SystemClock().Now();
    r.level = Level::kInfo;
    r.message = std::string(text);
    h->Handle(Context::Background(), r);
  } catch (...) {
  }
}

}  // namespace brenvix::logging
