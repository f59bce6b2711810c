#include "platform/settings/convert.h"

#include <gtest/gtest.h>

namespace brenvix::settings {
namespace {

using namespace std::chrono_literals;

TEST(ConvertTest, Text) {
  EXPECT_EQ(ToString(Value("x")), "x");
  EXPECT_EQ(ToString(Value(std::int64_t{-12})), "-12");
  EXPECT_EQ(ToString(Value(1.5)), "1.5");
  EXPECT_EQ(ToString(Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(ToString(Value(true)), "true");
  EXPECT_EQ(ToString(Value(List{Value("a")})), "");
  EXPECT_EQ(ToString(Value()), "");
}

TEST(ConvertTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ToBool(Value(t))) << t;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "", " true"}) {
    EXPECT_FALSE(ToBool(Value(f))) << f;
  }
  EXPECT_TRUE(ToBool(Value(std::int64_t{2})));
  EXPECT_FALSE(ToBool(Value(std::int64_t{0})));
  EXPECT_TRUE(ToBool(Value(0.5)));
  EXPECT_FALSE(ToBool(Value(List{})));
}

TEST(ConvertTest, Integers) {
  struct Case {
    Value in;
    std::int64_t want;
  } cases[] = {
      {"8080", 8080},
      {"8080.0", 8080},
      {"10.5", 10},
      {"-10.5", -10},
      {"0x1F90", 8080},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"80a", 0},
      {"", 0},
      {" 1", 0},
      {"1.5e3", 0},
      {"0x10.5", 0},
      {"10.", 0},
      {"9223372036854775808", 0},
      {Value(std::int64_t{7}), 7},
      {Value(7.9), 7},
      {Value(-7.9), -7},
      {Value(true), 1},
      {Value(1e300), 0},
      {Value(List{}), 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ToInt(c.in), c.want) << ToString(c.in);
}

TEST(ConvertTest, Uint16) {
  struct Case {
    Value in;
    std::uint16_t want;
  } cases[] = {
      {"0x0303", 0x0303},
      {"771", 771},
      {"65535", 65535},
      {"65536", 0},
      {"-1", 0},
      {"abc", 0},
      {"772.9", 772},
      {Value(std::int64_t{-5}), 0},
      {Value(std::int64_t{70000}), 0},
      {Value(std::int64_t{0x0304}), 0x0304},
  };
  for (const auto& c : cases) EXPECT_EQ(ToUint16(c.in), c.want) << ToString(c.in);
}

TEST(ConvertTest, Floats) {
  EXPECT_EQ(ToFloat64(Value("0.25")), 0.25);
  EXPECT_EQ(ToFloat64(Value("1e2")), 100);
  EXPECT_EQ(ToFloat64(Value("x")), 0);
  EXPECT_EQ(ToFloat64(Value(std::int64_t{3})), 3);
}

TEST(ConvertTest, Durations) {
  struct Case {
    Value in;
    Duration want;
  } cases[] = {
      {"30", 30ns},
      {"30s", 30s},
      {"1h30m", 90min},
      {"200ms", 200ms},
      {"1.5h", 90min},
      {"-1m", -1min},
      {"250\xC2\xB5s", 250us},
      {"abc", 0ns},
      {"", 0ns},
      {"10x", 0ns},
      {Value(std::int64_t{30}), 30ns},
      {Value(2.9), 2ns},
      {Value(true), 0ns},
  };
  for (const auto& c : cases) EXPECT_EQ(ToDuration(c.in), c.want) << ToString(c.in);
}

TEST(ConvertTest, StringSlices) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ToStringSlice(Value("a  b\tc\n")), (V{"a", "b", "c"}));
  EXPECT_EQ(ToStringSlice(Value("")), V{});
  EXPECT_EQ(ToStringSlice(Value(List{Value("a b"), Value(std::int64_t{1}), Value(true)})),
            (V{"a b", "1", "true"}));
  EXPECT_EQ(ToStringSlice(Value(std::int64_t{5})), V{"5"});
  EXPECT_EQ(ToStringSlice(Value()), V{});
}

}  // namespace
}  // namespace brenvix::settings
