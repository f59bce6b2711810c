/*
 * Reads the "datadog.*" settings into one struct and, as a separate step, checks it. Reading fails
 * only on the wrong type and does not look for missing values; a caller that needs a service name
 * and a version must also run ValidateDatadogConfig.
 */
#include "tel/config.h"

#include <fmt/format.h>

#include "platform/logging/logger.h"

namespace brenvix::tel {
namespace {

// Splits at every single blank: two blanks in a row give an empty tag, and
// the empty text gives one empty tag.
std::vector<std::string> SplitAtBlanks(const std::string& s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t sp = s.find(' ', start);
    if (sp == std::string::npos) {
      // After a trailing blank, start equals the size, which substr accepts, giving one last empty
      // tag.
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, sp - start));
    start = sp + 1;
  }
}

}  // namespace

std::pair<DatadogConfig, bool> getDatadogConfigFromSettings(const settings::Settings& s) {
  if (s.GetString("datadog.type") != "datadog") {
    logging::GetLogger().Warn("telemetry type is not `datadog`");
    return {DatadogConfig{}, false};
  }
  DatadogConfig c;
  c.AgentHost = s.GetString("datadog.agent_host");
  // The colon is written even when the host is empty, so port 8125 alone gives ":8125" and not an
  // empty address.
  c.DogstatsdAddr = fmt::format("{}:{}", c.AgentHost, s.GetInt("datadog.statsd_port"));
  c.Service = s.GetString("datadog.service");
  c.Env = s.GetString("datadog.env");
  c.Version = s.GetString("datadog.version");
  c.AgentPort = s.GetInt("datadog.trace_port");
  c.MetricsNamespace = s.GetString("datadog.metrics_namespace");
  c.TraceSampleRate = s.GetFloat64("datadog.sample_rate");
  c.EnvTags = SplitAtBlanks(s.GetString("datadog.tags"));
  return {std::move(c), true};
}

// Works on its own copy, so the filled-in Env is seen only in the returned config. If both
// required fields are empty, the service error is the one reported.
Result<DatadogConfig> ValidateDatadogConfig(DatadogConfig config) {
  if (config.Service.empty()) return Failf("datadog config: service name is required");
  if (config.Env.empty()) config.Env = "placeholder";
  if (config.Version.empty()) return Failf("datadog config: version is required");
  return config;
}

}  // namespace brenvix::tel
