/*
 * Checks each row of the level table, the level without a row, and the threshold's round trip.
 */
#include "loghooks/loghooks.h"

#include <gtest/gtest.h>

namespace brenvix::loghooks {
namespace {

using logging::Level;

TEST(Loghooks, TableAndThreshold) {
  EXPECT_EQ(LevelTable().size(), 6u);
  EXPECT_EQ(WrittenAs(HookLevel::kPanic), Level::kError);
  EXPECT_EQ(WrittenAs(HookLevel::kFatal), Level::kError);
  EXPECT_EQ(WrittenAs(HookLevel::kError), Level::kError);
  EXPECT_EQ(WrittenAs(HookLevel::kWarning), Level::kWarn);
  EXPECT_EQ(WrittenAs(HookLevel::kInfo), Level::kInfo);
  EXPECT_EQ(WrittenAs(HookLevel::kDebug), Level::kDebug);
  EXPECT_FALSE(WrittenAs(HookLevel::kTrace));
  // Holds only while nothing earlier in the process has changed the threshold.
  EXPECT_EQ(Threshold(), Level::kDebug);
  SetThreshold(Level::kWarn);
  EXPECT_EQ(Threshold(), Level::kWarn);
  // Restored so that a repeated run passes too.
  SetThreshold(Level::kDebug);
}

}  // namespace
}  // namespace brenvix::loghooks
