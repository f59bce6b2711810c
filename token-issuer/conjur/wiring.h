// Start-up of the Conjur-compatible API: the relay's RSA key pool and
// shared key cache, the mapper from the mapping file, the service with its
// fetchers, and the SIGHUP task that reloads the mapper; the routes are
// mounted under "/conjur" through the returned service option.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/settings/settings.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace brenvix::conjur {

// What start-up logs (at Error, with "error" when there is one) before it
// ends the process with status 1.
struct StartupFailure {
  std::string message;
  std::optional<Error> error;
  void Log() const;
};

// Nothing (and nullopt) when features.conjur_enabled is off. Background
// tasks run under `process_ctx` until it ends.
std::expected<std::optional<service::tokenissuer::ServiceOption>, StartupFailure> SetupConjur(
    const Context& process_ctx, const settings::Settings& s);

// A relative `configured` path is taken from the directory of the
// configuration file that was read, when one was.
std::string ResolveMimicConfigPath(const std::string& configured,
                                   const std::string& config_file_used);

}  // namespace brenvix::conjur
