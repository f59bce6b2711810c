// Test support: a log handler that keeps every record it is handed.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/logger.h"

namespace brenvix::authenticator::jwt::testing {

// Keeps log records in memory so that tests can look them up by message and attribute. A
// CaptureLog hands out loggers whose handlers all append to one shared, mutex-guarded list, and
// readers get copies of its lines. ProcessLogCapture also installs such a logger as the process's
// own for its lifetime.
struct LogLine {
  logging::Level level;
  std::string message;
  std::vector<logging::Attr> attrs;  // the logger's own first
  std::string request_id;            // of the context logged with

  const logging::Value* Find(std::string_view key) const {
    // Searched from the back, so the latest attribute wins when a key repeats: with teamID=a from
    // the logger and teamID=b from the record, this finds b. The pointer is into this line's attrs
    // and lasts no longer than they do.
    for (auto it = attrs.rbegin(); it != attrs.rend(); ++it) {
      if (it->key == key) return &it->value;
    }
    return nullptr;
  }
  // Empty both when the key is missing and when its value is not a string.
  std::optional<std::string> Text(std::string_view key) const {
    const logging::Value* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* s = std::get_if<std::string>(&v->get())) return *s;
    return std::nullopt;
  }
  std::optional<std::int64_t> Int(std::string_view key) const {
    const logging::Value* v = Find(key);
    if (v == nullptr) return std::nullopt;
    if (const auto* i = std::get_if<std::int64_t>(&v->get())) return *i;
    return std::nullopt;
  }
  // The message and every text the line carries, for searching it whole.
  std::string AllText() const {
    // Attribute keys are left out, and a value that is neither a string nor a string list adds
    // only its separating space.
    std::string out = message;
    for (const auto& a : attrs) {
      out += ' ';
      if (const auto* s = std::get_if<std::string>(&a.value.get())) out += *s;
      if (const auto* list = std::get_if<logging::Value::Strings>(&a.value.get())) {
        for (const auto& s : *list) out += s + ' ';
      }
    }
    return out;
  }
  std::vector<std::string> Keys() const {
    std::vector<std::string> keys;
    for (const auto& a : attrs) keys.push_back(a.key);
    return keys;
  }
};

class CaptureLog {
 public:
  CaptureLog() : state_(std::make_shared<State>()) {}
  logging::Logger Logger() const {
    return logging::Logger(std::make_shared<Handler>(state_, std::vector<logging::Attr>{}));
  }
  // Returns a copy made under the lock, so lines logged later do not show in it.
  std::vector<LogLine> Lines() const {
    std::lock_guard lock(state_->mu);
    return state_->lines;
  }
  std::vector<LogLine> WithMessage(std::string_view message) const {
    std::vector<LogLine> out;
    for (auto& l : Lines()) {
      if (l.message == message) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(state_->mu);
    state_->lines.clear();
  }

 private:
  // Held by shared pointer from the CaptureLog and each handler, so a logger that outlives the
  // CaptureLog still has a list to write to.
  struct State {
    std::mutex mu;
    std::vector<LogLine> lines;
  };
  class Handler final : public logging::Handler {
   public:
    Handler(std::shared_ptr<State> state, std::vector<logging::Attr> attrs)
        : state_(std::move(state)), attrs_(std::move(attrs)) {}
    bool Enabled(const Context&, logging::Level) const override { return true; }
    void Handle(const Context& ctx, const logging::Record& r) const override {
      LogLine line{r.level, r.message, attrs_, {}};
      if (const auto* id = ctx.ValueAs<std::string>(logging::kRequestIDKey)) line.request_id = *id;
      // The record's attributes go after the logger's, the order Find relies on.
      line.attrs.insert(line.attrs.end(), r.attrs.begin(), r.attrs.end());
      std::lock_guard lock(state_->mu);
      state_->lines.push_back(std::move(line));
    }
    std::shared_ptr<const logging::Handler> WithAttrs(
        std::vector<logging::Attr> attrs) const override {
      // The new handler gets its own longer attribute list but the same state, so lines from
      // derived loggers land in the same capture.
      auto all = attrs_;
      all.insert(all.end(), attrs.begin(), attrs.end());
      return std::make_shared<Handler>(state_, std::move(all));
    }
    // The group name is dropped: keys logged under a group are stored without a prefix.
    std::shared_ptr<const logging::Handler> WithGroup(std::string) const override {
      return std::make_shared<Handler>(state_, attrs_);
    }

   private:
    std::shared_ptr<State> state_;
    std::vector<logging::Attr> attrs_;
  };
  std::shared_ptr<State> state_;
};

// A CaptureLog that is the process logger while it lives, for code that
// takes its logger from the process's.
class ProcessLogCapture : public CaptureLog {
 public:
  // The current logger is saved before it is replaced. Captures that overlap must end in reverse
  // order, or an earlier one's logger is put back.
  ProcessLogCapture() : previous_(logging::GetLogger()) { logging::SetLogger(Logger()); }
  ~ProcessLogCapture() { logging::SetLogger(previous_); }
  ProcessLogCapture(const ProcessLogCapture&) = delete;
  ProcessLogCapture& operator=(const ProcessLogCapture&) = delete;

 private:
  logging::Logger previous_;
};

}  // namespace brenvix::authenticator::jwt::testing
