// The JSON-lines backend and the bridge handler in front of it.
//
// One line: {"L":..,"T":..,"C":..,"M":.., attributes...}\n with the debug
// encoder (the process logger's); {"level":..,"ts":..,"caller":..,"msg":..}
// with lower-case levels, durations in decimal seconds and nothing below
// INFO without it. Each line is one Write under one process-wide lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/logging/line_format.h"
#include "platform/logging/logger.h"

namespace brenvix::logging {

// Where lines go, one whole line at a time, line feed included. Loggers
// hand each line to Take, which by default calls Write under the
// process-wide log lock; an output that is safe from many threads at once
// takes the line itself instead (a copy: the text stays the logger's).
class Output {
 public:
  virtual ~Output() = default;
  virtual Status Write(std::string_view line) const = 0;
  // `level` is the line's: an output that must shed lines sheds the least
  // important first.
  virtual Status Take(std::string_view line, Level level) const;
};

// A line longer than this is cut to fit: its texts are shortened, and it
// carries "truncated" with the size it would have had (still one whole
// JSON object).
inline constexpr std::size_t kMaxLineBytes = 64u << 10;

// Standard output, written by a background thread in whole lines, in the
// order they were logged; lines beyond the bound of pending output are
// dropped (see BackgroundFdOutput), and once writing goes on the process
// logger says at Warn "log output fell behind; lines were dropped" with
// "dropped", "over" and DroppedByLevel. FlushStdout writes out what is
// still pending (the process calls it before it exits).
std::shared_ptr<const Output> StdoutOutput();
void FlushStdout();

// Lines dropped while an output was behind.
struct DroppedLines {
  std::uint64_t total = 0;
  // DEBUG, INFO, WARN, ERROR.
  std::array<std::uint64_t, 4> by_level{};
};

// Lines are queued without a lock and written to `fd` by a background
// thread in batches, whole and in the order they were queued; the logging
// thread never waits for the write and wakes the writer only when it is
// idle. A line that would put more than `max_pending` bytes in the queue
// (the reader of `fd` has stopped) is dropped and counted instead; once a
// write goes through again, `on_dropped` is told, on the writer's thread,
// how many lines were dropped and for how long (from the first drop to
// that write). Flush writes out what is pending.
//
// The last quarter of `max_pending` is kept for lines at WARN and above of
// at most kMaxReservedLine bytes: while the output is behind, DEBUG and
// INFO lines, and long lines of any level (what a client can inflate),
// are dropped first, so that a flood of them cannot crowd out the warnings
// and refusals beside it.
class BackgroundFdOutput : public Output {
 public:
  static constexpr std::size_t kMaxPending = 16u << 20;
  static constexpr std::size_t kMaxReservedLine = 8u << 10;
  using DropReport = std::function<void(const DroppedLines& dropped, Duration over)>;

  explicit BackgroundFdOutput(int fd, std::size_t max_pending = kMaxPending,
                              DropReport on_dropped = nullptr);
  Status Write(std::string_view line) const override;
  Status Take(std::string_view line, Level level) const override;
  void Flush() const;

 private:
  struct State;
  static bool WriteBatch(State& s, int fd, bool at_exit);
  static void ReportDrops(State& s);
  static void Flusher(std::shared_ptr<State> state, int fd);
  int fd_;
  std::shared_ptr<State> state_;
};
std::shared_ptr<const Output> StderrOutput();

// "by_level": a group of the level names under which lines were dropped,
// each with its count.
Attr DroppedByLevel(const DroppedLines& lines);

struct JSONOptions {
  bool debug = true;
  std::shared_ptr<const Output> output;  // null: standard output
  // Gets "<time> write error: <cause>" when a line cannot be written.
  std::shared_ptr<const Output> error_output;  // null: standard error
  format::ZoneOffset zone;                     // nullopt: the local zone
};

// The bridge handler, last link of every chain.
std::shared_ptr<const Handler> NewJSONHandler(JSONOptions opts);

// The bridge wrapped in a ContextHandler, as a logger carrying `attrs`.
Logger NewJSONLoggerWithOptions(JSONOptions opts, std::vector<Attr> attrs, Clock* clock = nullptr);

}  // namespace brenvix::logging
