// Loading the process configuration: the flags, then the settings store
// layered from the defaults, the file in /etc/brenvix (read as HCL), the
// environment and the flags that were given.
#pragma once

#include <map>
#include <string>

#include "cmd/brenvix-token-issuer/environment.h"
#include "cmd/brenvix-token-issuer/flags.h"
#include "platform/core/error.h"
#include "platform/settings/settings.h"

namespace brenvix::cmd {

inline constexpr std::string_view kConfigDir = "/etc/brenvix";
inline constexpr std::string_view kConfigName = "token-issuer";

// The store from the given flags, environment and configuration directory.
Result<settings::Settings> LoadConfigWith(const FlagValues& flags,
                                          std::map<std::string, std::string> environment,
                                          std::string config_dir = std::string(kConfigDir));

// Refuses, naming the key and the value, every value that does not read
// cleanly as its key's type or lies outside the key's limits (check.h), a
// product address whose scheme is neither http nor https, and a DERP
// admission URL that is no http or https URL with a host.
Status ValidateSettings(const settings::Settings& s);

// What start-up announces of the file: one Warn line naming the file and
// the names in it that nothing reads (they stay no error); none without.
std::vector<Notice> FileNotices(const settings::Settings& s);

// The one Info line of start-up: the version, the configuration file read
// (or "none"), the product host (its userinfo masked), the features
// switched on, whether TLS is on and at what interval its certificate is
// reloaded ("off" without reloading), and the main listener's caps on
// connections and unfinished handshakes that the descriptor limit and the
// memory give.
Notice StartupSummary(const settings::Settings& s);

// Parses the process arguments (ending the process on help or a bad flag),
// then loads the store from the process environment and /etc/brenvix and
// validates it.
Result<settings::Settings> loadConfig(int argc, char** argv);

}  // namespace brenvix::cmd
