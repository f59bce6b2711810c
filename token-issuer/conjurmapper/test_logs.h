// Test helper: the process logger replaced by one that keeps its lines.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/logging/logger.h"

namespace brenvix::conjurmapper::testing {

struct LogLine {
  logging::Level level;
  std::string message;
  std::vector<logging::Attr> attrs;  // the logger's own first, then the line's

  // The attribute `key` as text, or "<absent>".
  std::string Get(const std::string& key) const;
};

class CapturedLogs {
 public:
  CapturedLogs();
  ~CapturedLogs();
  CapturedLogs(const CapturedLogs&) = delete;
  CapturedLogs& operator=(const CapturedLogs&) = delete;

  // The lines with this message, in order.
  std::vector<LogLine> With(const std::string& message) const;

 private:
  std::shared_ptr<std::vector<LogLine>> lines_;
  logging::Logger previous_;
};

}  // namespace brenvix::conjurmapper::testing
