/*
 * Replaces the process logger with one whose handler the telemetry provider builds from the
 * current handler.
 */
#include "token-issuer/logging/telemetry_logger.h"

namespace brenvix::logging {

void AddTelemetryToDefaultLogger(const tel::Provider& provider) {
  Logger current = GetLogger();
  SetLogger(Logger(provider.LogHandler(current.handler())));
}

}  // namespace brenvix::logging
