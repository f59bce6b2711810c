// Structured logging: levelled calls with attributes, derived loggers, and a
// chain of handlers ending in the JSON-lines writer on standard output.
#pragma once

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
                               Duration, TimePoint, Strings, Group, ErrorObject>;

  Value() = default;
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
  Value(TimePoint t) : v_(t) {}
  Value(Strings s) : v_(std::move(s)) {}
  Value(Group g);
  Value(ErrorObject e) : v_(std::move(e)) {}

  const Variant& get() const { return v_; }
  bool IsEmpty() const { return std::holds_alternative<Empty>(v_); }

 private:
  Variant v_;
};

struct Attr {
  std::string key;
  Value value;
};

// A group attribute: `key` = nested object of `attrs`.
Attr Group(std::string key, std::vector<Attr> attrs);

struct Record {
  TimePoint time;
  Level level = Level::kInfo;
  std::string message;
  // Source position of the logging call; line 0 means unknown.
  std::string file;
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
  explicit Logger(std::shared_ptr<const Handler> handler) : handler_(std::move(handler)) {}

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
};

// The process logger: created on first use with "service" = "token-issuer".
Logger GetLogger();
// Replaces the process logger (telemetry does this once during start-up).
void SetLogger(Logger logger);

// A logger writing the line format to standard output.
Logger NewJSONLogger(bool debug, std::vector<Attr> attrs);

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
