// Structured logging: levelled calls with attributes, derived loggers, and a
// chain of handlers ending in the JSON-lines writer on standard output.
#pragma once

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/core/error.h"

namespace brenvix::logging {

enum class Level : std::int8_t { kDebug = -4, kInfo = 0, kWarn = 4, kError = 8 };

struct Attr;

// Text that the caller keeps alive until its logging call returns (the
// fields of a request, for its access line): written as a string without a
// copy being made. A copy of a Value owns its text, so a handler that keeps
// a record beyond Handle keeps no reference into the caller's data.
struct TextRef {
  std::string_view text;
};

// An attribute value. Empty values are dropped when the line is written.
class Value {
 public:
  struct Empty {};
  using Group = std::vector<Attr>;
  using Strings = std::vector<std::string>;
  // An error passed as an object rather than as text.
  struct ErrorObject {
    Error error;
    std::string kind;
  };
  using Variant = std::variant<Empty, std::string, std::int64_t, std::uint64_t, double, bool,
                               Duration, TimePoint, Strings, Group, ErrorObject, TextRef>;

  Value() = default;
  Value(const Value& other);
  Value& operator=(const Value& other);
  Value(Value&&) noexcept = default;
  Value& operator=(Value&&) noexcept = default;
  Value(const char* s) : v_(std::string(s)) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(bool b) : v_(b) {}
  Value(int i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(long long i) : v_(static_cast<std::int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<std::uint64_t>(i)) {}
  Value(double d) : v_(d) {}
  Value(Duration d) : v_(d) {}
  // Any other duration type (seconds, milliseconds, ...).
  template <typename Rep, typename Period>
  Value(std::chrono::duration<Rep, Period> d) : v_(std::chrono::duration_cast<Duration>(d)) {}
  Value(TimePoint t) : v_(t) {}
  Value(Strings s) : v_(std::move(s)) {}
  Value(Group g);
  Value(ErrorObject e) : v_(std::move(e)) {}
  Value(TextRef t) : v_(t) {}

  const Variant& get() const { return v_; }
  bool IsEmpty() const { return std::holds_alternative<Empty>(v_); }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
};

// A group attribute: `key` = nested object of `attrs`. A group with an
// empty key has its members lifted into the enclosing level.
Attr Group(std::string key, std::vector<Attr> attrs);

// How a line is written (see json_handler.h for the whole format):
// - at the top level: durations as text ("1m30s"), times in RFC 3339 whole
//   seconds; inside groups: durations as integer nanoseconds, times with up
//   to nine fractional digits; group members sorted by key;
// - an ErrorObject under "error" or "err", at the top level or directly
//   inside one group, as {"error": text, "kind": kind, "stack": null};
//   elsewhere as its text;
// - empty keys (but for lifted groups), empty values and groups left
//   without members are dropped; of two attributes with one key at one
//   level the later replaces the earlier, groups merge.

struct Record {
  TimePoint time;
  Level level = Level::kInfo;
  std::string message;
  // Source position of the logging call (a file name of
  // std::source_location, which lives as long as the program); line 0
  // means unknown.
  std::string_view file;
  std::uint32_t line = 0;
  std::vector<Attr> attrs;
};

class Handler {
 public:
  virtual ~Handler() = default;
  virtual bool Enabled(const Context& ctx, Level level) const = 0;
  virtual void Handle(const Context& ctx, const Record& record) const = 0;
  virtual std::shared_ptr<const Handler> WithAttrs(std::vector<Attr> attrs) const = 0;
  virtual std::shared_ptr<const Handler> WithGroup(std::string name) const = 0;
};

class Logger {
 public:
  // Records are stamped with `clock` (the system clock when null).
  explicit Logger(std::shared_ptr<const Handler> handler, Clock* clock = nullptr)
      : handler_(std::move(handler)), clock_(clock) {}

  using Attrs = std::initializer_list<Attr>;
  using Loc = std::source_location;

  void Debug(std::string_view msg, Attrs attrs = {}, Loc loc = Loc::current()) const;
  void Info(std::string_view msg, Attrs attrs = {}, Loc loc = Loc::current()) const;
  void Warn(std::string_view msg, Attrs attrs = {}, Loc loc = Loc::current()) const;
  void Error(std::string_view msg, Attrs attrs = {}, Loc loc = Loc::current()) const;
  void DebugContext(const Context& ctx, std::string_view msg, Attrs attrs = {},
                    Loc loc = Loc::current()) const;
  void InfoContext(const Context& ctx, std::string_view msg, Attrs attrs = {},
                   Loc loc = Loc::current()) const;
  void WarnContext(const Context& ctx, std::string_view msg, Attrs attrs = {},
                   Loc loc = Loc::current()) const;
  void ErrorContext(const Context& ctx, std::string_view msg, Attrs attrs = {},
                    Loc loc = Loc::current()) const;
  // The general form, for attribute lists built at run time.
  void Log(const Context& ctx, Level level, std::string_view msg, std::vector<Attr> attrs,
           Loc loc = Loc::current()) const;

  Logger With(std::vector<Attr> attrs) const;
  Logger WithGroup(std::string name) const;
  const std::shared_ptr<const Handler>& handler() const { return handler_; }

 private:
  std::shared_ptr<const Handler> handler_;
  Clock* clock_;
};

// The process logger: created on first use with "service" = "token-issuer".
Logger GetLogger();
// Replaces the process logger (telemetry does this once during start-up).
void SetLogger(Logger logger);

// Makes a blocking call on an I/O thread (platform/core/blocking.h), in a
// build that does not abort on it, one Error line of the process logger
// per primitive: "blocking call on an I/O thread" with "primitive". Called
// once at start-up.
void ReportBlockingCalls();

// A logger writing the line format to standard output (json_handler.h has
// the form with an injectable output).
Logger NewJSONLogger(bool debug, std::vector<Attr> attrs);

// Writes `text` through the process logger at INFO with no source position
// (its "C" is ":0"), for plain-text log output of libraries. A trailing
// line feed is dropped.
void LogPlainText(std::string_view text);

// Adds "request-id" from the context's "x-request-id" value.
std::shared_ptr<const Handler> NewContextHandler(std::shared_ptr<const Handler> next);

// The context key under which the request id is stored.
inline constexpr std::string_view kRequestIDKey = "x-request-id";

Attr ComponentAttr(std::string name);

// Writes text as DEBUG through a logger (the key-set fetcher's trace output).
class TraceSink {
 public:
  virtual ~TraceSink() = default;
  virtual void Put(const Context& ctx, std::string_view text) const = 0;
};
std::shared_ptr<const TraceSink> NewDebugLogSink(Logger logger);

}  // namespace brenvix::logging
