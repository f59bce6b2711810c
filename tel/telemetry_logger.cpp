/*
 * Wraps whatever handler is current, so a second call would wrap the wrapped one.
 */
#include "tel/telemetry_logger.h"

namespace brenvix::tel {

void AddTelemetryToDefaultLogger(const Provider& provider) {
  logging::Logger current = logging::GetLogger();
  logging::SetLogger(logging::Logger(provider.LogHandler(current.handler())));
}

}  // namespace brenvix::tel
