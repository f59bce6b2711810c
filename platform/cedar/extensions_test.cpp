/*
 * Checks the address and decimal parsers with tables of accepted and refused text, and the range
 * predicates with pairs at the edges of networks. Accepted addresses are compared through their
 * formatted text, decimals through the scaled integer.
 */
#include "platform/cedar/extensions.h"

#include <gtest/gtest.h>

namespace brenvix::cedar {
namespace {

TEST(IpAddrTest, ParsesAndFormats) {
  struct Case {
    const char* text;
    const char* formatted;  // nullptr: refused
  };
  const Case cases[] = {
      {"10.1.2.3", "10.1.2.3"},
      {"10.0.0.0/8", "10.0.0.0/8"},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"::", "0:0:0:0:0:0:0:0"},
      {"::1", "0:0:0:0:0:0:0:1"},
      {"2001:DB8::1/64", "2001:db8:0:0:0:0:0:1/64"},
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"010.0.0.1", nullptr},
      {"256.0.0.1", nullptr},
      {"1.2.3", nullptr},
      {"1.2.3.4/33", nullptr},
      {"1.2.3.4/08", nullptr},
      {"1.2.3.4/", nullptr},
      {"::ffff:1.2.3.4", nullptr},
      {"1::2::3", nullptr},
      {"1:2:3:4:5:6:7:8:9", nullptr},
      {"1:2:3:4::5:6:7:8", nullptr},
      {"fe80::1%eth0", nullptr},
      {"", nullptr},
  };
  // Every refusal must also leave a reason in `why`.
  for (const Case& c : cases) {
    std::string why;
    auto ip = ParseIpAddr(c.text, &why);
    if (c.formatted) {
      // ASSERT stops the test here, so an empty optional is not dereferenced on the next line.
      ASSERT_TRUE(ip) << c.text << ": " << why;
      EXPECT_EQ(FormatIpAddr(*ip), c.formatted);
    } else {
      EXPECT_FALSE(ip) << c.text;
      EXPECT_FALSE(why.empty());
    }
  }
}

TEST(IpAddrTest, RangesCompareWholeNetworks) {
  std::string why;
  // Dereferences without a check, so pass only text that parses.
  auto ip = [&](const char* s) { return *ParseIpAddr(s, &why); };
  // The .200 lies outside the /24 prefix and must not affect the result.
  EXPECT_TRUE(IsInRange(ip("10.1.2.3"), ip("10.1.2.200/24")));
  // A /29 spans eight addresses, .0 to .7, so .7 is inside and .8 below is outside.
  EXPECT_TRUE(IsInRange(ip("10.1.2.7"), ip("10.1.2.0/29")));
  EXPECT_FALSE(IsInRange(ip("10.1.2.8"), ip("10.1.2.0/29")));
  EXPECT_FALSE(IsInRange(ip("10.0.0.0/8"), ip("10.1.0.0/16")));
  EXPECT_FALSE(IsInRange(ip("1.2.3.4"), ip("::/0")));
  EXPECT_TRUE(IsLoopback(ip("127.1.0.0/16")));
  // A /7 also covers 126.x.x.x, so it isn't wholly loopback.
  EXPECT_FALSE(IsLoopback(ip("127.0.0.0/7")));
  EXPECT_TRUE(IsLoopback(ip("::1")));
  // A /127 also takes in the address "::".
  EXPECT_FALSE(IsLoopback(ip("::1/127")));
  EXPECT_TRUE(IsMulticast(ip("239.255.255.255")));
  // A /3 reaches up to 255.x.x.x, beyond the multicast range.
  EXPECT_FALSE(IsMulticast(ip("224.0.0.0/3")));
  EXPECT_TRUE(IsMulticast(ip("ff02::1")));
}

TEST(DecimalTest, ParsesWithinRange) {
  struct Case {
    const char* text;
    // nullopt marks text that must be refused.
    std::optional<std::int64_t> scaled;
  };
  const Case cases[] = {
      {"1.0", 10000},
      {"-1.5", -15000},
      {"0.0001", 1},
      {"007.50", 75000},
      {"922337203685477.5807", INT64_MAX},
      {"-922337203685477.5808", INT64_MIN},
      {"922337203685477.5808", std::nullopt},
      {"-922337203685477.5809", std::nullopt},
      {"99999999999999999999.0", std::nullopt},
      {"1.12345", std::nullopt},
      {"1", std::nullopt},
      {".5", std::nullopt},
      {"5.", std::nullopt},
      {"+1.0", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    std::string why;
    auto d = ParseDecimal(c.text, &why);
    if (c.scaled) {
      ASSERT_TRUE(d) << c.text << ": " << why;
      EXPECT_EQ(d->scaled, *c.scaled) << c.text;
    } else {
      EXPECT_FALSE(d) << c.text;
    }
  }
  // The most negative value has no positive int64 form, so this exercises the unsigned negation.
  EXPECT_EQ(FormatDecimal(Decimal{INT64_MIN}), "-922337203685477.5808");
  EXPECT_EQ(FormatDecimal(Decimal{-15000}), "-1.5000");
}

}  // namespace
}  // namespace brenvix::cedar
