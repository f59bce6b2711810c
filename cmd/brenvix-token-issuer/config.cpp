#include "cmd/brenvix-token-issuer/config.h"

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

Result<settings::Settings> loadConfig(int argc, char** argv) {
  FlagValues flags = ParseFlagsOrExit(argc, argv);
  return LoadConfigWith(flags, settings::ProcessEnvironment());
}

}  // namespace brenvix::cmd
