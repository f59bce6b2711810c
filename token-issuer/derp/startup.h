// The relay's step of the start-up: nothing unless "features.derp_enabled"
// is on; otherwise the relay, its Run task, and the service option that
// puts its paths and TLS hook on the main listener.
#pragma once

#include <optional>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/settings/settings.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace brenvix::tokenissuer::derp {

// Fails as New does; the caller logs "failed to create DERP server" and
// exits. The relay lives for the rest of the process.
Result<std::optional<service::tokenissuer::ServiceOption>> StartDERP(const Context& ctx,
                                                                    const settings::Settings& s);

}  // namespace brenvix::tokenissuer::derp
