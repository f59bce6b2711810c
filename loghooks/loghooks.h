// Level table for a hook-based logging front end: its levels 0 (panic) to
// 5 (debug) translated to the line format's levels, and a process-wide
// level threshold (DEBUG at start). Kept as data for such front ends; no
// component of the service reads either.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "platform/logging/logger.h"

namespace brenvix::loghooks {

enum class HookLevel : std::uint8_t {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarning = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6,  // has no row
};

std::span<const std::pair<HookLevel, logging::Level>> LevelTable();

// The level a hook level is written as; nullopt for trace and unknowns.
std::optional<logging::Level> WrittenAs(HookLevel level);

logging::Level Threshold();
void SetThreshold(logging::Level level);

}  // namespace brenvix::loghooks
