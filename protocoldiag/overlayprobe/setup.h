// The protocol-diagnostics step of the start-up: the beacon keys, the
// diagnostics server and, when a relay is configured, the probe node.
#pragma once

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/settings/settings.h"

namespace brenvix::protocoldiag::overlayprobe {

// Nothing when "protocol_diagnostics.enabled" is off. The caller logs a
// failure as "startup error while setting up protocol diagnostics" and
// exits. The probe node is closed once `ctx` ends.
Status setupProtocolDiag(const Context& ctx, const settings::Settings& s);

}  // namespace brenvix::protocoldiag::overlayprobe
