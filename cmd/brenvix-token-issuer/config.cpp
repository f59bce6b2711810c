#include "cmd/brenvix-token-issuer/config.h"

#include <fmt/format.h>

#include "platform/settings/convert.h"
#include "token-issuer/hclconfig/codec.h"

namespace brenvix::cmd {

Result<settings::Settings> LoadConfigWith(const FlagValues& flags,
                                          std::map<std::string, std::string> environment,
                                          std::string config_dir) {
  settings::LoadOptions o;
  o.environment = std::move(environment);
  o.config_dir = std::move(config_dir);
  o.config_name = std::string(kConfigName);
  o.decode = hclconfig::Codec().AsDecoder();
  o.flags = flags.given;
  o.flag_defaults = flags.defaults;
  return settings::LoadConfig(std::move(o));
}

Status ValidateSettings(const settings::Settings& s) {
  if (const std::int64_t port = s.GetInt("server.health_port"); port < 1 || port > 65535) {
    return Failf(
        "invalid configuration: server.health_port must be a port from 1 to 65535, "
        "got: \"{}\"",
        settings::ToString(s.Get("server.health_port")));
  }
  if (const std::int64_t workers = s.GetInt("cache.max_workers"); workers < 1) {
    return Failf("invalid configuration: cache.max_workers must be at least 1, got: \"{}\"",
                 settings::ToString(s.Get("cache.max_workers")));
  }
  return {};
}

Result<settings::Settings> loadConfig(int argc, char** argv) {
  FlagValues flags = ParseFlagsOrExit(argc, argv);
  auto loaded = LoadConfigWith(flags, settings::ProcessEnvironment());
  if (!loaded) return loaded;
  if (auto valid = ValidateSettings(*loaded); !valid) return Fail(valid.error());
  return loaded;
}

}  // namespace brenvix::cmd
