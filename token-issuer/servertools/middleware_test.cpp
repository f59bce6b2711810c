#include "token-issuer/servertools/middleware.h"

#include <gtest/gtest.h>

namespace brenvix::servertools {
namespace {

TEST(ToLowerUTF8, LowersLettersOfEveryScriptAndKeepsOtherBytes) {
  EXPECT_EQ(ToLowerUTF8("Team_A"), "team_a");
  EXPECT_EQ(ToLowerUTF8("ÄÖÜ-ΣΑΣ"), "äöü-σασ");
  EXPECT_EQ(ToLowerUTF8("ПРИВЕТ.x"), "привет.x");
  EXPECT_EQ(ToLowerUTF8("A\xff"
                        "B"),
            "a\xff"
            "b");
}

TEST(ClientIP, ForwardingHeadersCountOnlyWhenTheyHoldAddresses) {
  struct Case {
    std::string xff, real, want;
  };
  const Case cases[] = {
      {"", "", "192.0.2.9"},
      {"10.0.0.1, 10.0.0.2", "", "10.0.0.1"},
      {" 2001:db8::1 ,10.0.0.2", "", "2001:db8::1"},
      {"10.0.0.1, not-an-ip", "10.9.9.9", "10.9.9.9"},
      {"garbage", "also garbage", "192.0.2.9"},
      {"", "172.16.0.3", "172.16.0.3"},
  };
  for (const Case& c : cases) {
    http::Request r;
    r.remote_ip = "192.0.2.9";
    if (!c.xff.empty()) r.headers.Add("X-Forwarded-For", c.xff);
    if (!c.real.empty()) r.headers.Add("X-Real-IP", c.real);
    EXPECT_EQ(ClientIP(r), c.want) << c.xff << " / " << c.real;
  }
}

}  // namespace
}  // namespace brenvix::servertools
