// The Datadog telemetry settings, read from the process configuration.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "platform/core/error.h"
#include "platform/settings/settings.h"

namespace brenvix::tel {

struct DatadogConfig {
  std::string Service;           // required
  std::string Env;               // empty: "placeholder"
  std::string Version;           // required
  std::string AgentHost;         // empty: the tracing client's default
  std::int64_t AgentPort = 0;    // 0: 8126
  std::string DogstatsdAddr;     // "host:port"; empty: the DogStatsD client's default
  std::string MetricsNamespace;  // prefix of every metric; empty: none
  double TraceSampleRate = 0;    // used only when above 0 and at most 1
  std::vector<std::string> EnvTags;

  friend bool operator==(const DatadogConfig&, const DatadogConfig&) = default;
};

// The "datadog.*" settings. Unless `datadog.type` is exactly "datadog",
// logs the Warn line "telemetry type is not `datadog`" and returns an empty
// config with false.
std::pair<DatadogConfig, bool> getDatadogConfigFromSettings(const settings::Settings& s);

// The checks of the Datadog provider, with an empty Env replaced by
// "placeholder": "datadog config: service name is required", then
// "datadog config: version is required".
Result<DatadogConfig> ValidateDatadogConfig(DatadogConfig config);

}  // namespace brenvix::tel
