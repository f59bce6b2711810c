#include "token-issuer/derp/config.h"

#include <gtest/gtest.h>

namespace brenvix::tokenissuer::derp {
namespace {

using Strings = std::vector<std::string>;

TEST(DERPConfig, Defaults) {
  const Config c = ConfigFromSettings(settings::Settings::ForTest({}));
  EXPECT_EQ(c.MeshPSKFile, "");
  EXPECT_TRUE(c.MeshWith.empty());
  EXPECT_EQ(c.VerifyClientURL, "");
  EXPECT_FALSE(c.VerifyClientURLFailOpen);
  EXPECT_FALSE(c.STUNEnabled);
  EXPECT_EQ(c.STUNPort, 3478);
}

TEST(DERPConfig, SplitList) {
  const std::vector<std::pair<Strings, Strings>> cases = {
      {{}, {}},
      {{" , ,", ","}, {}},
      {{"a, b"}, {"a", "b"}},
      {{" a ", "b,,c", "d/e"}, {"a", "b", "c", "d/e"}},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(splitList(in), want);
}

TEST(DERPConfig, ListFromOneTextSplitsAtBlanksAndCommas) {
  // As from the environment: one text, split by the reader at blanks.
  const Config c = ConfigFromSettings(settings::Settings::ForTest(
      {{"derp.mesh_with", "relay-a.example, relay-b.example"}, {"derp.stun_port", "65535"},
       {"derp.stun_enabled", "true"}}));
  EXPECT_EQ(c.MeshWith, (Strings{"relay-a.example", "relay-b.example"}));
  EXPECT_TRUE(c.STUNEnabled);
  EXPECT_EQ(c.STUNPort, 65535);
}

}  // namespace
}  // namespace brenvix::tokenissuer::derp
