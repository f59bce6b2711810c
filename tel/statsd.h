// A DogStatsD client: one UDP datagram per metric, sent without waiting
// (a full socket buffer drops the metric), in the agent's line format
// "<namespace><name>:<value>|<type>|#<tags>".
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace brenvix::tel {

class StatsdClient {
 public:
  struct Options {
    // "host:port"; a host holding colons is written in brackets. Empty: the
    // agent's host and DogStatsD port from DD_AGENT_HOST and
    // DD_DOGSTATSD_PORT, else localhost:8125. An empty host is localhost.
    std::string addr;
    std::string name_space;         // prefix of every name
    std::vector<std::string> tags;  // sent with every metric; empty ones are left out
  };

  static Result<std::unique_ptr<StatsdClient>> New(Options options);
  ~StatsdClient();
  StatsdClient(const StatsdClient&) = delete;
  StatsdClient& operator=(const StatsdClient&) = delete;

  Status Count(std::string_view name, std::int64_t value, const std::vector<std::string>& tags);
  Status Gauge(std::string_view name, double value, const std::vector<std::string>& tags);
  Status Distribution(std::string_view name, double value, const std::vector<std::string>& tags);
  Status Timing(std::string_view name, Duration value, const std::vector<std::string>& tags);

  // Nothing is held back, so a flush only reports a closed client.
  Status Flush();
  Status Close();

  // The line a metric is sent as (for tests).
  Result<std::string> Line(std::string_view name, std::string_view value, std::string_view type,
                           const std::vector<std::string>& tags) const;

 private:
  StatsdClient(int fd, Options options);
  Status Send(std::string_view name, std::string_view value, std::string_view type,
              const std::vector<std::string>& tags);

  std::mutex mu_;  // guards fd_ against Close
  int fd_;
  Options options_;
  std::string global_tags_;  // joined, without "|#"
};

// The shortest decimal text that reads back as `v`, written without an
// exponent ("1.5", "100", "0.001").
std::string FormatMetricValue(double v);

}  // namespace brenvix::tel
