/*
 * Translates hook levels through one constant table and keeps the threshold in a process-wide
 * atomic; the two are independent, so setting the threshold does not alter what WrittenAs returns.
 */
#include "loghooks/loghooks.h"

#include <array>
#include <atomic>

namespace brenvix::loghooks {
namespace {

using logging::Level;

constexpr std::array<std::pair<HookLevel, Level>, 6> kTable{{
    {HookLevel::kPanic, Level::kError},
    {HookLevel::kFatal, Level::kError},
    {HookLevel::kError, Level::kError},
    {HookLevel::kWarning, Level::kWarn},
    {HookLevel::kInfo, Level::kInfo},
    {HookLevel::kDebug, Level::kDebug},
}};

// Relaxed access is enough, as no other data is published through this value.
std::atomic<Level> g_threshold{Level::kDebug};

}  // namespace

std::span<const std::pair<HookLevel, logging::Level>> LevelTable() { return kTable; }

std::optional<logging::Level> WrittenAs(HookLevel level) {
  for (const auto& [hook, written] : kTable) {
    if (hook == level) return written;
  }
  // Reached by kTrace and by values cast from outside the enum.
  return std::nullopt;
}

logging::Level Threshold() { return g_threshold.load(std::memory_order_relaxed); }

void SetThreshold(logging::Level level) { g_threshold.store(level, std::memory_order_relaxed); }

}  // namespace brenvix::loghooks
