// Puts the telemetry provider's log handler in front of the process logger.
#pragma once

#include "tel/provider.h"

namespace brenvix::tel {

// Wraps the process logger's handler with `provider`'s log handler and
// installs the result as the process logger. Loggers derived before the
// call keep their handler. Start-up calls it once, for Datadog only.
void AddTelemetryToDefaultLogger(const Provider& provider);

}  // namespace brenvix::tel
