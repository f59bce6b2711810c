/*
 * Checks the integer and float parsers against tables that pair an input with its expected value,
 * where nullopt means the input must be refused. Rows cover prefixes, underscore placement,
 * partial input and the edges of the 64-bit range.
 */
#include "platform/hcl1/numbers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace brenvix::hcl1 {
namespace {

TEST(NumbersTest, Integers) {
  struct Case {
    const char* in;
    std::optional<std::int64_t> want;
  } cases[] = {
      {"0", 0},
      {"42", 42},
      {"-42", -42},
      {"+7", 7},
      {"0x1F90", 8080},
      {"0X1f", 31},
      {"-0x10", -16},
      {"010", 8},
      {"0o17", 15},
      {"0b101", 5},
      {"1_000", 1000},
      {"0x_1F", 31},
      {"08", std::nullopt},
      {"0x", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"1__0", std::nullopt},
      {"_1", std::nullopt},
      {"1_", std::nullopt},
      {"80a", std::nullopt},
      {" 1", std::nullopt},
      {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
      {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775808", std::nullopt},
  };
  // Comparing whole optionals lets accepted and refused inputs share one loop, and the streamed
  // input names the row that failed.
  for (const auto& c : cases) EXPECT_EQ(ParseInt(c.in), c.want) << c.in;
  EXPECT_EQ(ParseUint("65535"), 65535u);
  EXPECT_EQ(ParseUint("-1"), std::nullopt);
  // ParseUint refuses even a plus sign, while ParseInt accepts "+7" because it strips the sign
  // first.
  EXPECT_EQ(ParseUint("+1"), std::nullopt);
  EXPECT_EQ(ParseUint("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(ParseUint("18446744073709551616"), std::nullopt);
}

TEST(NumbersTest, Floats) {
  struct Case {
    const char* in;
    std::optional<double> want;
  } cases[] = {
      {"1.5", 1.5},
      {"-2.5e3", -2500},
      {"1.", 1},
      {".5", 0.5},
      {"+1e2", 100},
      {"10", 10},
      {"1e-400", 0},
      {"0x1p3", 8},
      {"1e", std::nullopt},
      {"1e400", std::nullopt},
      {"abc", std::nullopt},
      {"", std::nullopt},
      {"1.5x", std::nullopt},
      {"0x10", std::nullopt},
      {".", std::nullopt},
  };
  // Exact equality works because the expected values, such as 1.5 and 0.5, have exact binary
  // forms.
  for (const auto& c : cases) EXPECT_EQ(ParseFloat(c.in), c.want) << c.in;
  EXPECT_TRUE(std::isinf(*ParseFloat("-Inf")));
}

}  // namespace
}  // namespace brenvix::hcl1
