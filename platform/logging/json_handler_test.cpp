#include "platform/logging/json_handler.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <condition_variable>
#include <functional>
#include <latch>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>

namespace brenvix::logging {
namespace {

using namespace std::chrono_literals;
using nlohmann::ordered_json;

class Capture : public Output {
 public:
  Status Write(std::string_view line) const override {
    std::lock_guard lock(mu_);
    if (fail_) return Failf("disk full");
    writes_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }
  void SetFail(bool f) { fail_ = f; }

 private:
  mutable std::mutex mu_;
  mutable std::vector<std::string> writes_;
  bool fail_ = false;
};

class LogLines : public ::testing::Test {
 protected:
  Logger Make(bool debug = true, std::vector<Attr> attrs = {}) {
    return NewJSONLoggerWithOptions(
        JSONOptions{.debug = debug, .output = out_, .error_output = err_, .zone = 0s},
        std::move(attrs), &clock_);
  }
  // The only line written so far, parsed with its member order kept.
  ordered_json Line() {
    auto w = out_->Writes();
    EXPECT_EQ(w.size(), 1u);
    if (w.empty()) return {};
    EXPECT_EQ(w.back().back(), '\n');
    EXPECT_EQ(w.back().find('\n'), w.back().size() - 1);  // one line per write
    return ordered_json::parse(w.back());
  }
  std::vector<std::string> Keys(const ordered_json& j) {
    std::vector<std::string> k;
    for (auto it = j.begin(); it != j.end(); ++it) k.push_back(it.key());
    return k;
  }

  FakeClock clock_{TimePoint(std::chrono::seconds(1772619330)) + 700ms};
  std::shared_ptr<Capture> out_ = std::make_shared<Capture>();
  std::shared_ptr<Capture> err_ = std::make_shared<Capture>();
};

TEST_F(LogLines, FixedMembersComeFirstInOrder) {
  Logger log = Make(true, {Attr{"service", "token-issuer"}});
  const unsigned line = __LINE__ + 1;
  log.Error("boom happened", {Attr{"n", 3}});
  ordered_json j = Line();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"L", "T", "C", "M", "service", "n"}));
  EXPECT_EQ(j["L"], "ERROR");
  EXPECT_EQ(j["T"], "2026-03-04T10:15:30Z");
  EXPECT_EQ(j["C"], "logging/json_handler_test.cpp:" + std::to_string(line));
  EXPECT_EQ(j["M"], "boom happened");
  EXPECT_EQ(j["service"], "token-issuer");
  EXPECT_EQ(j["n"], 3);
}

TEST_F(LogLines, LevelNamesAndUnknownLevelAsInfo) {
  Logger log = Make();
  log.Debug("d");
  log.Info("i");
  log.Warn("w");
  log.Log(Context::Background(), static_cast<Level>(2), "odd", {});
  auto w = out_->Writes();
  ASSERT_EQ(w.size(), 4u);
  EXPECT_EQ(ordered_json::parse(w[0])["L"], "DEBUG");
  EXPECT_EQ(ordered_json::parse(w[1])["L"], "INFO");
  EXPECT_EQ(ordered_json::parse(w[2])["L"], "WARN");
  EXPECT_EQ(ordered_json::parse(w[3])["L"], "INFO");
}

TEST_F(LogLines, ValueFormsAtTopLevelAndInsideGroups) {
  Logger log = Make();
  const TimePoint t = TimePoint(std::chrono::seconds(1772619330)) + 250ms;
  log.Info(
      "v",
      {
          Attr{"d1", 1500ms},
          Attr{"d2", Duration(250us)},
          Attr{"d3", 90s},
          Attr{"d4", Duration(-2h)},
          Attr{"t", t},
          Attr{"list", Value::Strings{"a", "b"}},
          Attr{"i", -7},
          Attr{"u", 18446744073709551615ull},
          Attr{"f", 0.5},
          Attr{"nan", std::nan("")},
          Attr{"b", false},
          Attr{"s", "<&>"},
          Group("g", {Attr{"d", Duration(1500ms)}, Attr{"t", t}, Attr{"list", Value::Strings{}}}),
      });
  ordered_json j = Line();
  EXPECT_EQ(j["d1"], "1.5s");
  EXPECT_EQ(j["d2"], "250\u00b5s");
  EXPECT_EQ(j["d3"], "1m30s");
  EXPECT_EQ(j["d4"], "-2h0m0s");
  EXPECT_EQ(j["t"], "2026-03-04T10:15:30Z");
  EXPECT_EQ(j["list"], ordered_json::array({"a", "b"}));
  EXPECT_EQ(j["i"], -7);
  EXPECT_EQ(j["u"].get<std::uint64_t>(), 18446744073709551615ull);
  EXPECT_EQ(j["f"], 0.5);
  EXPECT_EQ(j["nan"], "NaN");
  EXPECT_EQ(j["b"], false);
  EXPECT_EQ(j["s"], "<&>");
  EXPECT_NE(out_->Writes()[0].find(R"("s":"<&>")"), std::string::npos);  // written raw
  EXPECT_EQ(j["g"]["d"], 1500000000);
  EXPECT_EQ(j["g"]["t"], "2026-03-04T10:15:30.25Z");
  EXPECT_EQ(j["g"]["list"], ordered_json::array());
}

TEST_F(LogLines, GroupMembersSortedAndLoggerGroupsNest) {
  Logger log = Make().With({Attr{"top", 1}}).WithGroup("req").With({Attr{"z", 1}, Attr{"a", 2}});
  log.Info("m", {Attr{"m", 3}, Group("inner", {Attr{"y", 1}, Attr{"b", 2}})});
  ordered_json j = Line();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"L", "T", "C", "M", "top", "req"}));
  EXPECT_EQ(Keys(j["req"]), (std::vector<std::string>{"a", "inner", "m", "z"}));
  EXPECT_EQ(Keys(j["req"]["inner"]), (std::vector<std::string>{"b", "y"}));
  // The member text itself is sorted, not only after parsing.
  EXPECT_NE(out_->Writes()[0].find(R"("req":{"a":2,"inner":{"b":2,"y":1},"m":3,"z":1})"),
            std::string::npos);
}

TEST_F(LogLines, DropLiftAndMergeRules) {
  Logger log = Make().With({ComponentAttr("first")}).With({ComponentAttr("second")});
  log.Info("m", {
                    Attr{"", "no key"},
                    Attr{"empty", Value()},
                    Group("only-empty", {Attr{"x", Value()}, Attr{"", 1}}),
                    Group("nested-empty", {Group("deeper", {})}),
                    Group("", {Attr{"lifted", 1}, Group("", {Attr{"twice", 2}})}),
                    Group("g", {Attr{"a", 1}, Attr{"b", 1}}),
                    Group("g", {Attr{"b", 2}, Attr{"c", 3}}),
                    Attr{"r", 1},
                    Attr{"r", "replaced"},
                    Group("v", {Attr{"x", 1}}),
                    Attr{"v", "scalar wins"},
                });
  ordered_json j = Line();
  EXPECT_EQ(j["component"], "second");
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"L", "T", "C", "M", "component", "lifted", "twice",
                                               "g", "r", "v"}));
  EXPECT_EQ(j["g"], ordered_json::parse(R"({"a":1,"b":2,"c":3})"));
  EXPECT_EQ(j["r"], "replaced");
  EXPECT_EQ(j["v"], "scalar wins");
}

// Lines without groups take the logger's own attributes as written once,
// and each line its own caller: the text of two lines in a row.
TEST_F(LogLines, FlatLinesWithLoggerAttributesAndCallers) {
  std::string lent = "lent \"text\"";
  Logger log = Make(true, {Attr{"service", "svc"}, Attr{"d", 1500ms}})
                   .With({Attr{"k", TextRef{lent}}, Attr{"service", "again"}});
  lent = "changed";  // With keeps a copy
  const unsigned first = __LINE__ + 1;
  log.Info("one", {Attr{"k", "the line's own"}, Attr{"x", TextRef{lent}}});
  const unsigned second = __LINE__ + 1;
  log.Warn("two");
  auto w = out_->Writes();
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0],
            R"({"L":"INFO","T":"2026-03-04T10:15:30Z","C":"logging/json_handler_test.cpp:)" +
                std::to_string(first) +
                R"(","M":"one","service":"again","d":"1.5s","k":"the line's own","x":"changed"})"
                "\n");
  EXPECT_EQ(w[1], R"({"L":"WARN","T":"2026-03-04T10:15:30Z","C":"logging/json_handler_test.cpp:)" +
                      std::to_string(second) +
                      R"(","M":"two","service":"again","d":"1.5s","k":"lent \"text\""})"
                      "\n");
}

TEST_F(LogLines, EmptyLoggerGroupIsDropped) {
  Make().WithGroup("g").Info("m");
  EXPECT_EQ(Keys(Line()), (std::vector<std::string>{"L", "T", "C", "M"}));
}

TEST_F(LogLines, ErrorObjectsUnderErrorOrErrNearTheTop) {
  const Error e("dial tcp: refused");
  Logger log = Make();
  log.Info("m", {
                    Attr{"error", Value::ErrorObject{e, "*net.OpError"}},
                    Group("g", {Attr{"err", Value::ErrorObject{e, "X"}},
                                Group("deep", {Attr{"error", Value::ErrorObject{e, "X"}}})}),
                    Attr{"cause", Value::ErrorObject{e, "X"}},
                });
  ordered_json j = Line();
  EXPECT_EQ(j["error"], ordered_json::parse(
                            R"({"error":"dial tcp: refused","kind":"*net.OpError","stack":null})"));
  EXPECT_EQ(j["g"]["err"],
            ordered_json::parse(R"({"error":"dial tcp: refused","kind":"X","stack":null})"));
  EXPECT_EQ(j["g"]["deep"]["error"], "dial tcp: refused");
  EXPECT_EQ(j["cause"], "dial tcp: refused");
}

TEST_F(LogLines, RequestIDFromContextOnlyWhenText) {
  Logger log = Make();
  log.InfoContext(Context::Background(), "none");
  log.InfoContext(Context::Background().WithValue(std::string(kRequestIDKey), 42), "not text");
  log.InfoContext(Context::Background().WithValue(std::string(kRequestIDKey), std::string("abc")),
                  "text");
  auto w = out_->Writes();
  ASSERT_EQ(w.size(), 3u);
  EXPECT_FALSE(ordered_json::parse(w[0]).contains("request-id"));
  EXPECT_FALSE(ordered_json::parse(w[1]).contains("request-id"));
  EXPECT_EQ(ordered_json::parse(w[2])["request-id"], "abc");
}

TEST_F(LogLines, DebugFlagOffUsesTheOtherEncoder) {
  Logger log = Make(false);
  log.Debug("dropped");
  log.Warn("kept", {Attr{"d", Duration(1500ms)}});
  ordered_json j = Line();
  EXPECT_EQ(Keys(j), (std::vector<std::string>{"level", "ts", "caller", "msg", "d"}));
  EXPECT_EQ(j["level"], "warn");
  EXPECT_EQ(j["ts"], "2026-03-04T10:15:30Z");
  EXPECT_EQ(j["d"], 1.5);
}

TEST_F(LogLines, NoSourcePositionAndTraceSink) {
  auto handler = Make().handler();
  Record r;
  r.time = clock_.Now();
  r.level = Level::kInfo;
  r.message = "from a library";
  handler->Handle(Context::Background(), r);
  ordered_json j = Line();
  EXPECT_EQ(j["C"], ":0");
  EXPECT_EQ(j["L"], "INFO");

  NewDebugLogSink(Make().With({ComponentAttr("JWKSManager")}))->Put(Context::Background(), "fetch");
  auto w = out_->Writes();
  ASSERT_EQ(w.size(), 2u);
  ordered_json t = ordered_json::parse(w[1]);
  EXPECT_EQ(t["L"], "DEBUG");
  EXPECT_EQ(t["M"], "fetch");
  EXPECT_EQ(Keys(t), (std::vector<std::string>{"L", "T", "C", "M", "component"}));
}

TEST_F(LogLines, WriteFailureGoesToTheErrorOutputAndIsDropped) {
  out_->SetFail(true);
  Make().Info("lost");
  auto e = err_->Writes();
  ASSERT_EQ(e.size(), 1u);
  EXPECT_EQ(e[0], "2026-03-04 10:15:30.7 +0000 UTC write error: disk full\n");
  EXPECT_TRUE(out_->Writes().empty());
}

// A line past the bound is cut to fit, whatever made it long, and stays one
// whole JSON object of valid UTF-8 that says how long it would have been;
// what is short in it (the logger's attributes, the request id) survives
// unless only the message can fit.
TEST_F(LogLines, LongLinesAreCutToTheBoundAndMarked) {
  const std::string mb(1 << 20, 'x');
  std::string letters;
  while (letters.size() < (1u << 20)) letters += "\xce\xb1\xe2\x82\xac";  // α€
  Value::Strings many(300'000, "abcdefgh");
  std::vector<Attr> wide;
  for (int i = 0; i < 40; ++i) wide.push_back({"k" + std::to_string(i), std::string(10'000, 'w')});
  struct Case {
    const char* name;
    std::string message;
    std::vector<Attr> attrs;
    bool keeps_short_attrs;
  };
  const Case cases[] = {
      {"a megabyte of text", "m", {{"id", mb}}, true},
      {"a megabyte message", mb, {}, true},
      {"multi-byte letters", "m", {{"t", letters}}, true},
      {"control bytes, six each when escaped", "m", {{"t", std::string(200'000, '\x01')}}, true},
      {"many long attributes", "m", wide, true},
      {"a long text in a group", "m", {Group("g", {{"inner", mb}})}, true},
      {"an attribute named like the mark", "m", {{"truncated", mb}}, true},
      {"a list too long to fit however cut", "m", {{"list", many}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    out_ = std::make_shared<Capture>();
    Logger log = Make(true, {Attr{"service", "token-issuer"}});
    std::vector<Attr> attrs = c.attrs;
    attrs.push_back({"request-id", "r-1"});
    log.Log(Context::Background(), Level::kError, c.message, attrs);
    auto w = out_->Writes();
    ASSERT_EQ(w.size(), 1u);
    const std::string& line = w[0];
    EXPECT_LE(line.size(), kMaxLineBytes);
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    EXPECT_EQ(line.find("\\ufffd"), std::string::npos) << "a letter was split";
    auto j = ordered_json::parse(line, nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << line.substr(0, 200);
    EXPECT_EQ(j["L"], "ERROR");
    ASSERT_TRUE(j["truncated"].is_number());
    EXPECT_GT(j["truncated"].get<std::size_t>(), kMaxLineBytes);
    EXPECT_TRUE(j["M"].get<std::string>().starts_with(c.message.substr(0, 16)));
    if (c.keeps_short_attrs) {
      EXPECT_EQ(j["service"], "token-issuer");
      EXPECT_EQ(j["request-id"], "r-1");
    }
  }

  // At the bound a line is whole and unmarked.
  out_ = std::make_shared<Capture>();
  Logger log = Make();
  log.Info("m");
  const std::size_t room =
      kMaxLineBytes - out_->Writes()[0].size() - std::string(",\"t\":\"\"").size();
  out_ = std::make_shared<Capture>();
  log = Make();
  log.Info("m", {{"t", std::string(room, 'y')}});
  ASSERT_EQ(out_->Writes().size(), 1u);
  EXPECT_EQ(out_->Writes()[0].size(), kMaxLineBytes);
  EXPECT_EQ(ordered_json::parse(out_->Writes()[0])["t"].get<std::string>().size(), room);
}

TEST_F(LogLines, ConcurrentLinesStayWhole) {
  Logger log = Make();
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      Logger mine = log.With({Attr{"thread", t}});
      for (int i = 0; i < 200; ++i)
        mine.Info("line", {Attr{"i", i}, Attr{"pad", std::string(300, 'x')}});
    });
  }
  for (auto& th : threads) th.join();
  auto w = out_->Writes();
  ASSERT_EQ(w.size(), 800u);
  for (const std::string& l : w) {
    ASSERT_TRUE(ordered_json::accept(l)) << l;
    EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1);
  }
}

}  // namespace
}  // namespace brenvix::logging

namespace brenvix::logging {
namespace {

// Many threads logging through the background output: every line comes out
// whole, each thread's lines in the order logged, none lost once flushed,
// also when the reader is slower than the writers (a pipe fills up).
TEST(BackgroundOutput, LinesComeOutWholeAndInOrderPerThread) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  auto out = std::make_shared<BackgroundFdOutput>(fds[1]);
  Logger logger = NewJSONLoggerWithOptions(JSONOptions{.output = out, .zone = 0s}, {});
  constexpr int kThreads = 6, kLines = 400;
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&, t] {
      for (int i = 0; i < kLines; ++i) {
        logger.Info("line", {{"thread", t}, {"seq", i}, {"pad", std::string(100, 'x')}});
      }
    });
  }
  for (auto& w : writers) w.join();
  out->Flush();
  ::close(fds[1]);
  reader.join();
  ::close(fds[0]);

  std::vector<int> next(kThreads, 0);
  int lines = 0;
  std::size_t start = 0;
  while (start < got.size()) {
    std::size_t end = got.find('\n', start);
    ASSERT_NE(end, std::string::npos) << "a partial line at the end";
    auto j = nlohmann::json::parse(got.substr(start, end - start), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << got.substr(start, end - start);
    const int t = j["thread"], seq = j["seq"];
    EXPECT_EQ(seq, next[t]) << "thread " << t;
    next[t] = seq + 1;
    ++lines;
    start = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

// A line handed on from one thread to another (a handler's line, then the
// access line of the thread that answers) comes out after the line that
// came first, and the writer, idle between lines, is woken for each one
// without a flush.
TEST(BackgroundOutput, LinesHandedAcrossThreadsKeepTheirOrderAndIdleLinesAreWritten) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<BackgroundFdOutput>(fds[1]);
  Logger logger = NewJSONLoggerWithOptions(JSONOptions{.output = out, .zone = 0s}, {});
  std::string got;
  auto read_lines = [&](int want) {
    int lines = 0;
    char buf[4096];
    while (lines < want) {
      ssize_t n = ::read(fds[0], buf, sizeof buf);
      if (n <= 0) break;
      for (ssize_t k = 0; k < n; ++k) lines += buf[k] == '\n';
      got.append(buf, static_cast<std::size_t>(n));
    }
    return lines;
  };

  // Idle writer: each line arrives alone, with a pause for the writer to
  // fall idle before the next.
  for (int i = 0; i < 3; ++i) {
    logger.Info("alone", {{"i", i}});
    ASSERT_EQ(read_lines(1), 1) << "line " << i;
    std::this_thread::sleep_for(20ms);
  }

  // A ping-pong between two threads: each logs, then hands the turn over.
  constexpr int kTurns = 2000;
  std::mutex mu;
  std::condition_variable cv;
  int turn = 0;
  auto player = [&](int parity) {
    for (int i = parity; i < kTurns; i += 2) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return turn == i; });
      lock.unlock();
      logger.Info("turn", {{"seq", i}});
      lock.lock();
      turn = i + 1;
      cv.notify_all();
    }
  };
  got.clear();
  std::thread a(player, 0), b(player, 1);
  a.join();
  b.join();
  ASSERT_EQ(read_lines(kTurns), kTurns);
  ::close(fds[1]);
  ::close(fds[0]);
  int expect = 0;
  for (std::size_t start = 0; start < got.size();) {
    std::size_t end = got.find('\n', start);
    auto j = nlohmann::json::parse(got.substr(start, end - start));
    ASSERT_EQ(j["seq"].get<int>(), expect);
    ++expect;
    start = end + 1;
  }
  EXPECT_EQ(expect, kTurns);
}

// A pipe whose reader has not started: the first write of the output
// under test blocks until Resume, so every line logged before is either
// pending or dropped, whatever the threads' timing. What the reader gets
// is kept for the test.
class StoppedReader {
 public:
  StoppedReader() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    read_fd_ = fds[0];
    write_fd_ = fds[1];
    const int size = ::fcntl(write_fd_, F_SETPIPE_SZ, 4096);
    EXPECT_GT(size, 0);
    // Fill the pipe with a line of its own, so that nothing more fits.
    std::string filler = R"({"M":"filler","pad":")";
    filler += std::string(static_cast<std::size_t>(size) - filler.size() - 3, 'f') + "\"}\n";
    EXPECT_EQ(::write(write_fd_, filler.data(), filler.size()), size);
    reader_ = std::thread([this] {
      resume_.wait();
      char buf[4096];
      ssize_t n;
      while ((n = ::read(read_fd_, buf, sizeof buf)) > 0) {
        std::lock_guard lock(mu_);
        got_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~StoppedReader() {
    Close();
    ::close(read_fd_);
  }
  int fd() const { return write_fd_; }
  void Resume() { resume_.count_down(); }

  // Waits until the lines read so far, the filler left out, satisfy `done`.
  void WaitFor(const std::function<bool(const std::vector<nlohmann::json>&)>& done) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done(LinesLocked()); });
  }
  // Closes the writing end and returns every whole line read.
  std::vector<nlohmann::json> Close() {
    if (write_fd_ >= 0) {
      resume_.count_down();
      ::close(write_fd_);
      write_fd_ = -1;
      reader_.join();
    }
    std::lock_guard lock(mu_);
    EXPECT_TRUE(got_.empty() || got_.back() == '\n') << "a partial line at the end";
    return LinesLocked();
  }

 private:
  std::vector<nlohmann::json> LinesLocked() const {
    std::vector<nlohmann::json> lines;
    for (std::size_t start = 0, end; (end = got_.find('\n', start)) != std::string::npos;
         start = end + 1) {
      auto j = nlohmann::json::parse(got_.substr(start, end - start), nullptr, false);
      EXPECT_FALSE(j.is_discarded()) << got_.substr(start, end - start);
      if (!j.is_discarded() && j.value("M", "") != "filler") lines.push_back(std::move(j));
    }
    return lines;
  }

  int read_fd_ = -1, write_fd_ = -1;
  std::latch resume_{1};
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string got_;
};

// A reader that stops reading (a log driver under back-pressure) holds up
// no logging call: beyond the bound lines are dropped and counted, and
// once the reader goes on the lines that were kept come out whole and in
// order, followed by one report of how many were dropped.
TEST(BackgroundOutput, StoppedReaderDropsAndCountsLinesInsteadOfWaiting) {
  StoppedReader pipe;
  std::optional<Logger> logger;
  std::atomic<int> reports{0};
  auto out = std::make_shared<BackgroundFdOutput>(
      pipe.fd(), 16u << 10, [&](const DroppedLines& lines, Duration over) {
        ++reports;
        logger->Warn("dropped", {{"dropped", lines.total}, {"over", over}, DroppedByLevel(lines)});
      });
  logger = NewJSONLoggerWithOptions(JSONOptions{.output = out, .zone = 0s}, {});

  // Far more than the pipe and the bound hold; the reader has not started,
  // so this returns only because no call waits for it.
  constexpr int kLines = 4000;
  for (int i = 0; i < kLines; ++i) {
    logger->Info("line", {{"seq", i}, {"pad", std::string(150, 'x')}});
  }
  pipe.Resume();
  struct Tally {
    int written = 0;
    std::uint64_t dropped = 0;
  };
  auto tally = [](const std::vector<nlohmann::json>& lines) {
    Tally t;
    for (const auto& j : lines) {
      if (j["M"] == "line") ++t.written;
      if (j["M"] == "dropped") t.dropped += j["dropped"].get<std::uint64_t>();
    }
    return t;
  };
  // Every line logged is accounted for once the report is out.
  pipe.WaitFor([&](const auto& lines) {
    Tally t = tally(lines);
    return t.written + static_cast<int>(t.dropped) == kLines;
  });
  const std::vector<nlohmann::json> lines = pipe.Close();

  int last_seq = -1;
  for (const auto& j : lines) {
    if (j["M"] == "line") {
      EXPECT_GT(j["seq"].get<int>(), last_seq);
      last_seq = j["seq"].get<int>();
    } else if (j["M"] == "dropped") {
      EXPECT_EQ(j["L"], "WARN");
      EXPECT_TRUE(j["over"].is_string()) << j;
      EXPECT_EQ(j["by_level"], nlohmann::json({{"INFO", j["dropped"]}})) << j;
    }
  }
  const Tally t = tally(lines);
  EXPECT_EQ(reports, 1);
  EXPECT_GT(t.written, 0);
  EXPECT_GT(t.dropped, 0u);
}

// While the output is behind, DEBUG and INFO lines and long lines of any
// level stop at three quarters of the bound: the short warnings and errors
// logged beside a flood of them are all written, and the report counts
// what was dropped by level.
TEST(BackgroundOutput, ShortWarningsKeepAReserveThatInfoAndLongLinesCannotTake) {
  StoppedReader pipe;
  std::optional<Logger> logger;
  std::mutex report_mu;
  DroppedLines reported;
  auto out = std::make_shared<BackgroundFdOutput>(pipe.fd(), 128u << 10,
                                                  [&](const DroppedLines& lines, Duration) {
                                                    std::lock_guard lock(report_mu);
                                                    reported.total += lines.total;
                                                    for (std::size_t i = 0; i < 4; ++i) {
                                                      reported.by_level[i] += lines.by_level[i];
                                                    }
                                                    logger->Warn("reported");
                                                  });
  logger = NewJSONLoggerWithOptions(JSONOptions{.output = out, .zone = 0s}, {});

  const std::string pad(1000, 'p');
  const std::string long_pad(BackgroundFdOutput::kMaxReservedLine, 'L');
  constexpr int kFlood = 200, kShort = 10, kLong = 5;
  for (int i = 0; i < kFlood; ++i) logger->Info("flood", {{"seq", i}, {"pad", pad}});
  for (int i = 0; i < kShort; ++i) {
    logger->Log(Context::Background(), i % 2 ? Level::kError : Level::kWarn, "short",
                {{"seq", i}, {"pad", pad}});
  }
  for (int i = 0; i < kLong; ++i) logger->Error("long", {{"seq", i}, {"pad", long_pad}});
  for (int i = 0; i < kFlood; ++i) logger->Debug("flood", {{"seq", i}, {"pad", pad}});
  pipe.Resume();

  auto count = [](const std::vector<nlohmann::json>& lines) {
    std::map<std::string, std::uint64_t> written;
    for (const auto& j : lines) {
      ++written[j["L"].get<std::string>() + " " + j["M"].get<std::string>()];
    }
    return written;
  };
  // Every line logged is accounted for once the report is out.
  pipe.WaitFor([&](const auto& lines) {
    auto written = count(lines);
    std::lock_guard lock(report_mu);
    return written["INFO flood"] + written["DEBUG flood"] + written["WARN short"] +
               written["ERROR short"] + written["ERROR long"] + reported.total ==
           2 * kFlood + kShort + kLong;
  });
  auto written = count(pipe.Close());

  EXPECT_EQ(written["WARN short"] + written["ERROR short"], static_cast<std::uint64_t>(kShort));
  EXPECT_EQ(written["ERROR long"], 0u);
  std::lock_guard lock(report_mu);
  EXPECT_EQ(reported.by_level[0] + written["DEBUG flood"], static_cast<std::uint64_t>(kFlood));
  EXPECT_EQ(reported.by_level[1] + written["INFO flood"], static_cast<std::uint64_t>(kFlood));
  EXPECT_EQ(reported.by_level[2], 0u);
  EXPECT_EQ(reported.by_level[3], static_cast<std::uint64_t>(kLong));
  EXPECT_GT(reported.by_level[1], 0u);
  EXPECT_EQ(reported.total, reported.by_level[0] + reported.by_level[1] + reported.by_level[3]);
}

// A line longer than the whole bound is still written when nothing else is
// pending: the bound drops lines only while the writer is behind.
TEST(BackgroundOutput, ALongLineAloneIsWritten) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = std::make_shared<BackgroundFdOutput>(fds[1], 1024);
  const std::string line = std::string(2000, 'y') + "\n";
  ASSERT_TRUE(out->Take(line, Level::kInfo));
  std::string got;
  char buf[4096];
  while (got.size() < line.size()) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    ASSERT_GT(n, 0);
    got.append(buf, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got, line);
  ::close(fds[1]);
  ::close(fds[0]);
}

}  // namespace
}  // namespace brenvix::logging
