#include "platform/logging/logger.h"

#include <gtest/gtest.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/core/blocking.h"
#include "platform/logging/json_handler.h"

namespace brenvix::logging {
namespace {

using namespace std::chrono_literals;

class Capture : public Output {
 public:
  Status Write(std::string_view line) const override {
    lines_.emplace_back(line);
    return {};
  }
  mutable std::vector<std::string> lines_;  // written under the process log lock
};

TEST(ProcessLogger, CreatedOnceAndReplaceable) {
  std::vector<std::shared_ptr<const Handler>> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&, i] { seen[i] = GetLogger().handler(); });
  }
  for (auto& t : threads) t.join();
  for (const auto& h : seen) EXPECT_EQ(h, seen[0]);
  EXPECT_EQ(GetLogger().handler(), seen[0]);

  auto out = std::make_shared<Capture>();
  Logger replacement =
      NewJSONLoggerWithOptions({.output = out, .zone = 0s}, {Attr{"service", "token-issuer"}});
  SetLogger(replacement);
  EXPECT_EQ(GetLogger().handler(), replacement.handler());

  // Plain text from libraries: INFO, no source position, trailing newline dropped.
  LogPlainText("legacy line\n");
  ASSERT_EQ(out->lines_.size(), 1u);
  auto j = nlohmann::ordered_json::parse(out->lines_[0]);
  EXPECT_EQ(j["L"], "INFO");
  EXPECT_EQ(j["C"], ":0");
  EXPECT_EQ(j["M"], "legacy line");
  EXPECT_EQ(j["service"], "token-issuer");
  SetLogger(Logger(seen[0]));
}

// Where a blocking call on an I/O thread does not abort, it is one Error
// line of the process logger per primitive, and the call goes on.
TEST(ProcessLogger, ReportsBlockingCallsOnIoThreadsOncePerPrimitive) {
  const Logger before = GetLogger();
  auto out = std::make_shared<Capture>();
  SetLogger(NewJSONLoggerWithOptions({.output = out, .zone = 0s}, {}));
  ReportBlockingCalls();
  const bool aborted = SetAbortOnBlockingCall(false);
  {
    IoThreadMark io_thread;
    EXPECT_TRUE(CheckBlocking("logger_test::Wait").has_value());
    EXPECT_TRUE(CheckBlocking("logger_test::Wait").has_value());
  }
  SetAbortOnBlockingCall(aborted);
  SetBlockingReporter(nullptr);
  SetLogger(before);
  ASSERT_EQ(out->lines_.size(), 1u);
  auto j = nlohmann::ordered_json::parse(out->lines_[0]);
  EXPECT_EQ(j["L"], "ERROR");
  EXPECT_EQ(j["M"], "blocking call on an I/O thread");
  EXPECT_EQ(j["primitive"], "logger_test::Wait");
}

TEST(ProcessLogger, ComponentLoggerCarriesServiceAndComponent) {
  auto out = std::make_shared<Capture>();
  Logger base =
      NewJSONLoggerWithOptions({.output = out, .zone = 0s}, {Attr{"service", "token-issuer"}});
  base.With({ComponentAttr("TokenIssuer")}).Info("issued");
  ASSERT_EQ(out->lines_.size(), 1u);
  auto j = nlohmann::ordered_json::parse(out->lines_[0]);
  EXPECT_EQ(j["service"], "token-issuer");
  EXPECT_EQ(j["component"], "TokenIssuer");
}

// A handler that throws must not reach the caller.
class Throwing : public Handler {
 public:
  bool Enabled(const Context&, Level) const override { return true; }
  void Handle(const Context&, const Record&) const override { throw std::runtime_error("x"); }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr>) const override {
    return std::make_shared<Throwing>();
  }
  std::shared_ptr<const Handler> WithGroup(std::string) const override {
    return std::make_shared<Throwing>();
  }
};

TEST(Logger, NeverFailsTowardsItsCaller) {
  Logger log(std::make_shared<Throwing>());
  EXPECT_NO_THROW(log.Error("x", {Attr{"a", 1}}));
}

// Logs through `inner` while it handles a record, then keeps what it was
// given: the record of the outer call must not be the inner call's.
class LogsInTurn : public Handler {
 public:
  explicit LogsInTurn(Logger inner) : inner_(std::move(inner)) {}
  bool Enabled(const Context&, Level) const override { return true; }
  void Handle(const Context&, const Record& r) const override {
    inner_.Info("inner message, long enough not to fit in place", {Attr{"inner", 1}});
    seen_message_ = r.message;
    seen_keys_.clear();
    for (const Attr& a : r.attrs) seen_keys_.push_back(a.key);
  }
  std::shared_ptr<const Handler> WithAttrs(std::vector<Attr>) const override { return nullptr; }
  std::shared_ptr<const Handler> WithGroup(std::string) const override { return nullptr; }

  mutable std::string seen_message_;
  mutable std::vector<std::string> seen_keys_;

 private:
  Logger inner_;
};

TEST(Logger, AHandlerThatLogsKeepsItsRecord) {
  auto out = std::make_shared<Capture>();
  auto handler = std::make_shared<LogsInTurn>(NewJSONLoggerWithOptions({.output = out}, {}));
  Logger(handler).Info("outer message, also longer than a short string", {Attr{"outer", 1}});
  EXPECT_EQ(handler->seen_message_, "outer message, also longer than a short string");
  EXPECT_EQ(handler->seen_keys_, std::vector<std::string>{"outer"});
  ASSERT_EQ(out->lines_.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(out->lines_[0])["inner"], 1);
}

// A copied value owns its text, so a handler that keeps attributes past
// the call keeps no reference into the caller's data.
TEST(Value, ACopyOwnsBorrowedText) {
  std::string lent = "lent text, longer than a short string";
  const Value alone{TextRef{lent}};
  const Value group{Value::Group{Attr{"k", Value(TextRef{lent})}}};
  Value copied = alone;
  Value assigned;
  assigned = alone;
  const Value group_copy = group;
  lent.assign(lent.size(), 'x');
  const Value& member = std::get<Value::Group>(group_copy.get())[0].value;
  for (const Value* v : {&std::as_const(copied), &std::as_const(assigned), &member}) {
    const auto* text = std::get_if<std::string>(&v->get());
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(*text, "lent text, longer than a short string");
  }
}

}  // namespace
}  // namespace brenvix::logging
