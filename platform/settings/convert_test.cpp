/*
 * Checks the two families of conversions from a stored value: the lenient ones, which turn
 * anything unreadable into a zero value, and the strict ones, which give nullopt for it. Most
 * tests are tables of an input and the wanted result, run through one loop. The strict tests also
 * pass each accepted input through the lenient conversion, so start-up cannot accept a value that
 * a reader would later see differently.
 */
#include "platform/settings/convert.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>

namespace brenvix::settings {
namespace {

using namespace std::chrono_literals;

TEST(ConvertTest, Text) {
  EXPECT_EQ(ToString(Value("x")), "x");
  EXPECT_EQ(ToString(Value(std::int64_t{-12})), "-12");
  EXPECT_EQ(ToString(Value(1.5)), "1.5");
  // A large float is written out in full digits, without an exponent.
  EXPECT_EQ(ToString(Value(1e21)), "1000000000000000000000");
  EXPECT_EQ(ToString(Value(true)), "true");
  // A list and a null value both give the empty text, so the text alone does not tell them from an
  // empty string.
  EXPECT_EQ(ToString(Value(List{Value("a")})), "");
  EXPECT_EQ(ToString(Value()), "");
}

TEST(ConvertTest, Booleans) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) EXPECT_TRUE(ToBool(Value(t))) << t;
  // The spelling must match exactly: "yes" and "on" are no booleans here, and the leading blank of
  // " true" is not trimmed.
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False", "yes", "on", "", " true"}) {
    EXPECT_FALSE(ToBool(Value(f))) << f;
  }
  // Numbers go by being non-zero, fractions included, so 0.5 is true rather than being cut to 0
  // first.
  EXPECT_TRUE(ToBool(Value(std::int64_t{2})));
  EXPECT_FALSE(ToBool(Value(std::int64_t{0})));
  EXPECT_TRUE(ToBool(Value(0.5)));
  EXPECT_FALSE(ToBool(Value(List{})));
}

// Fractions are cut toward zero, not rounded down: "-10.5" gives -10 and -7.9 gives -7. A point
// needs digits after it and goes with decimal digits only, so "10." and "0x10.5" give 0. A text
// one above the largest 64-bit integer also gives 0, not the nearest limit.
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

// Out-of-range values give 0 instead of wrapping. The inputs -1 and 70000 show this, as wrapping
// would give 65535 and 4464; 65536 would wrap to 0 anyway.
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

// Exact comparison works because 0.25, 100 and 3 have exact binary forms.
TEST(ConvertTest, Floats) {
  EXPECT_EQ(ToFloat64(Value("0.25")), 0.25);
  EXPECT_EQ(ToFloat64(Value("1e2")), 100);
  EXPECT_EQ(ToFloat64(Value("x")), 0);
  EXPECT_EQ(ToFloat64(Value(std::int64_t{3})), 3);
}

// A number without a unit counts as nanoseconds, so "30" is 30ns and 2.9 is cut to 2ns. The bytes
// C2 B5 are the micro sign in UTF-8. A boolean gives zero here, although ToInt reads true as 1.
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
  // Runs of white space separate items, and the trailing newline adds no empty one.
  EXPECT_EQ(ToStringSlice(Value("a  b\tc\n")), (V{"a", "b", "c"}));
  EXPECT_EQ(ToStringSlice(Value("")), V{});
  // Items of a list are converted one by one but not split, so "a b" stays whole.
  EXPECT_EQ(ToStringSlice(Value(List{Value("a b"), Value(std::int64_t{1}), Value(true)})),
            (V{"a b", "1", "true"}));
  EXPECT_EQ(ToStringSlice(Value(std::int64_t{5})), V{"5"});
  EXPECT_EQ(ToStringSlice(Value()), V{});
}

// The strict readings of the start-up check: what they accept reads the
// same through the lenient conversion; the rest is refused.
TEST(StrictReadingTest, Booleans) {
  // Empty braces as the second member mean a refusal. The float 0.0 is refused although the
  // integer 0 is accepted.
  const std::pair<Value, std::optional<bool>> cases[] = {
      {"1", true},
      {"t", true},
      {"T", true},
      {"TRUE", true},
      {"true", true},
      {"True", true},
      {"0", false},
      {"f", false},
      {"F", false},
      {"FALSE", false},
      {"false", false},
      {"False", false},
      {Value(true), true},
      {Value(std::int64_t{1}), true},
      {Value(std::int64_t{0}), false},
      {"yes", {}},
      {"on", {}},
      {"Y", {}},
      {"tRuE", {}},
      {"", {}},
      {" true", {}},
      {"2", {}},
      {Value(std::int64_t{2}), {}},
      {Value(0.0), {}},
      {Value(List{}), {}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ReadBool(in), want) << ToString(in);
    // Refused inputs are not compared, because the lenient side may still convert them: ToBool
    // takes the integer 2 as true.
    if (want) {
      EXPECT_EQ(ToBool(in), *want) << ToString(in);
    }
  }
}

TEST(StrictReadingTest, WholeNumbers) {
  // A fraction is accepted only when it is all zeros, so that nothing is lost: "8080.00" passes,
  // while "10.5" is refused although ToInt cuts it to 10. Before the point only a sign and plain
  // digits may stand, which rules out "1_000.0" and "0x10.0".
  const std::pair<Value, std::optional<std::int64_t>> cases[] = {
      {"8080", 8080},
      {"-3", -3},
      {"+3", 3},
      {"8080.0", 8080},
      {"8080.00", 8080},
      {"-3.0", -3},
      {"0x1F90", 8080},
      {"0o17", 15},
      {"017", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"9223372036854775807", 9223372036854775807},
      {Value(std::int64_t{7}), 7},
      {Value(8080.0), 8080},
      {"1.5", {}},
      {"10.5", {}},
      {"80a", {}},
      {"abc", {}},
      {"", {}},
      {" 1", {}},
      {"1 ", {}},
      {"10.", {}},
      {".0", {}},
      {"0x10.0", {}},
      {"1_000.0", {}},
      {"1.0.0", {}},
      {"+.0", {}},
      {"1e3", {}},
      {"9223372036854775808", {}},
      {Value(7.5), {}},
      {Value(1e300), {}},
      {Value(true), {}},
      {Value(List{}), {}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ReadInt(in), want) << ToString(in);
    if (want) {
      EXPECT_EQ(ToInt(in), *want) << ToString(in);
    }
  }
}

TEST(StrictReadingTest, Floats) {
  // The texts "nan" and "inf" are refused because they are not finite.
  const std::pair<Value, std::optional<double>> cases[] = {
      {"0.25", 0.25},    {"1", 1.0},        {"1e-1", 0.1}, {Value(std::int64_t{1}), 1.0},
      {Value(0.5), 0.5}, {"half", {}},      {"nan", {}},   {"inf", {}},
      {"0.5x", {}},      {Value(true), {}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ReadFloat64(in), want) << ToString(in);
    if (want) {
      EXPECT_EQ(ToFloat64(in), *want) << ToString(in);
    }
  }
}

TEST(StrictReadingTest, Durations) {
  // A bare "30" is refused since the lenient reading would make it 30ns, hardly a useful time-out.
  // Zero needs no unit, being the same in all of them. In "1h30" the last number lacks its unit,
  // which refuses the whole text.
  const std::pair<Value, std::optional<Duration>> cases[] = {
      {"0", 0ns},       {"30s", 30s},
      {"1m30s", 90s},   {"1.5h", 90min},
      {"200ms", 200ms}, {"250\xC2\xB5s", 250us},
      {"-5s", -5s},     {Value(std::int64_t{0}), 0ns},
      {"30", {}},       {"-30", {}},
      {"abc", {}},      {"", {}},
      {"30 s", {}},     {"10x", {}},
      {"1h30", {}},     {Value(std::int64_t{30}), {}},
      {Value(2.5), {}}, {Value(true), {}},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(ReadDuration(in), want) << ToString(in);
    if (want) {
      EXPECT_EQ(ToDuration(in), *want) << ToString(in);
    }
  }
}

}  // namespace
}  // namespace brenvix::settings
