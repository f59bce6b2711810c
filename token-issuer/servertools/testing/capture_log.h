// A log handler that keeps every record, for tests of log lines.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/logging/logger.h"

namespace brenvix::servertools::testing {

struct CapturedRecord {
  logging::Level level;
  std::string message;
  std::vector<logging::Attr> attrs;  // the logger's own attributes first
  // The text of a string attribute, or nullopt when absent.
  std::optional<std::string> Text(std::string_view key) const;
  std::optional<std::int64_t> Int(std::string_view key) const;
  bool Has(std::string_view key) const;
};

class CaptureLog {
 public:
  CaptureLog();
  logging::Logger Logger() const;
  std::vector<CapturedRecord> Records() const;
  // Records with this message.
  std::vector<CapturedRecord> WithMessage(std::string_view message) const;
  // Records with this message once there are `count` of them (or what
  // there is when the suite's wait gives up).
  std::vector<CapturedRecord> WaitFor(std::string_view message, int count = 1) const;
  void Clear();

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace brenvix::servertools::testing
