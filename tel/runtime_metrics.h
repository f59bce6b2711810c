// The process's runtime metrics, sent as DogStatsD gauges at a fixed
// interval while the tracer runs, under the "runtime.cpp." names (in the
// style of the other tracer libraries' "runtime.<language>." metrics, so
// that they sit beside them on the same dashboards).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"
#include "platform/core/periodic_timer.h"
#include "tel/statsd.h"

namespace brenvix::tel {

// What the process shows of itself at one moment.
struct RuntimeSample {
  double cpu_user_seconds = 0;  // since the process started
  double cpu_system_seconds = 0;
  std::int64_t voluntary_switches = 0;  // since the process started
  std::int64_t involuntary_switches = 0;
  std::int64_t rss_bytes = 0;
  std::int64_t heap_used_bytes = 0;   // handed out by the allocator
  std::int64_t heap_total_bytes = 0;  // held by the allocator from the system
  std::int64_t threads = 0;
  std::int64_t open_fds = 0;
  double uptime_seconds = 0;
};

// Reads the sample from /proc, getrusage and the allocator.
Result<RuntimeSample> ReadRuntimeSample();

class RuntimeMetrics {
 public:
  static constexpr Duration kInterval = std::chrono::seconds(10);
  using Sampler = std::function<Result<RuntimeSample>()>;

  // Sends one report every `interval` on `clock`'s timers until stopped or
  // destroyed. Times and context switches are those of the last interval
  // (the first one's since construction); the rest are the moment's values.
  RuntimeMetrics(Clock& clock, std::shared_ptr<StatsdClient> client, Duration interval = kInterval,
                 Sampler sample = ReadRuntimeSample);
  ~RuntimeMetrics();
  RuntimeMetrics(const RuntimeMetrics&) = delete;
  RuntimeMetrics& operator=(const RuntimeMetrics&) = delete;

  // No report starts after Stop; one being sent ends on its own.
  void Stop();

  // The gauge names, in the order of a report.
  static const std::vector<std::string>& Names();

 private:
  struct State;
  std::shared_ptr<State> state_;
  PeriodicTimer timer_;
};

}  // namespace brenvix::tel
