/*
 * Checks that key texts parse back to the same keys, that malformed texts are refused, and that
 * boxes open for the right pair of keys and fail once altered. The last test runs a script under
 * Node.js and exchanges boxes with it in both directions, which a round trip within this library
 * could not prove compatible.
 */
#include "platform/derp/key.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

namespace brenvix::derp {
namespace {

namespace fs = std::filesystem;

TEST(Keys, TextFormsRoundTrip) {
  const NodePrivate k = NodePrivate::Generate();
  auto back = NodePrivate::Parse(k.String());
  ASSERT_TRUE(back);
  // NodePrivate has no equality operator, so the derived public keys are compared instead.
  EXPECT_EQ(back->Public(), k.Public());
  auto pub = NodePublic::Parse(k.Public().String());
  ASSERT_TRUE(pub);
  EXPECT_EQ(*pub, k.Public());
  EXPECT_TRUE(k.Public().String().starts_with("nodekey:"));
  EXPECT_EQ(k.Public().String().size(), 8u + 64u);
  for (const char* bad : {"nodekey:00", "privkey:" /*wrong prefix for public*/, "", "nodekey:" "zz"}) {
    EXPECT_FALSE(NodePublic::Parse(bad)) << bad;
  }
}

TEST(Keys, MeshKeyNeedsExactly64Hex) {
  EXPECT_TRUE(ParseMeshKey(std::string(64, 'a')));
  EXPECT_TRUE(ParseMeshKey(std::string(64, 'F')));
  // One digit too few, one too many, the right length with a non-hex letter, and a trailing
  // newline.
  for (const std::string& bad : {std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                                std::string(62, 'a') + "\n"}) {
    auto k = ParseMeshKey(bad);
    ASSERT_FALSE(k) << bad;
    EXPECT_EQ(k.error().Message(), "key must contain exactly 64 hex digits");
  }
}

TEST(Keys, BoxRoundTripAndTamper) {
  const NodePrivate a = NodePrivate::Generate(), b = NodePrivate::Generate();
  std::string sealed = *SealBox(R"({"version":2})", b.Public(), a);
  // Opening mirrors sealing: the sender's public key goes with the recipient's private key.
  auto plain = OpenBox(sealed, a.Public(), b);
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, R"({"version":2})");
  // One flipped bit in the last ciphertext byte must fail authentication.
  sealed.back() ^= 1;
  EXPECT_FALSE(OpenBox(sealed, a.Public(), b));
  EXPECT_FALSE(OpenBox("short", a.Public(), b));
  // The all-zero key has no shared secret with anyone.
  EXPECT_FALSE(SealBox("x", NodePublic(), a));
}

// Returns what the command wrote to standard output, or an empty string if it could not be
// started. The exit status is not reported, so callers judge by the text.
std::string RunCommand(const std::string& cmd) {
  std::string text;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    ::pclose(p);
  }
  return text;
}

// The handshake boxes against an independent NaCl implementation.
TEST(Keys, BoxesAgreeWithTweetnacl) {
  const fs::path src = BRX_SOURCE_DIR;
  const fs::path pkg = src / "tests/node_modules/tweetnacl";
  if (std::system("node --version >/dev/null 2>&1") != 0 || !fs::exists(pkg)) {
    GTEST_SKIP() << "node or tests/node_modules/tweetnacl missing (scripts/setup installs them)";
  }
  const std::string base =
      "node '" + (src / "platform/derp/testdata/nacl_box_oracle.js").string() + "' '" +
      pkg.string() + "' ";
  const NodePrivate client = NodePrivate::Generate(), server = NodePrivate::Generate();
  // Drops the 8 characters of "privkey:" and leaves the 64 hex digits.
  const std::string client_sec = client.String().substr(8);
  const std::string server_sec = server.String().substr(8);

  // The comparison is exact, so even a trailing newline from the script would fail it.
  EXPECT_EQ(RunCommand(base + "pub " + client_sec), client.Public().Hex());

  // tweetnacl seals as the client; the relay opens.
  const std::string sealed_hex =
      RunCommand(base + "seal " + client_sec + " " + server.Public().Hex() + " '{\"version\":2}'");
  // The loop below takes two digits per byte. Empty output passes here but is then refused by
  // OpenBox as too short.
  ASSERT_EQ(sealed_hex.size() % 2, 0u);
  std::string sealed;
  for (std::size_t i = 0; i < sealed_hex.size(); i += 2)
    sealed += static_cast<char>(std::stoi(sealed_hex.substr(i, 2), nullptr, 16));
  auto plain = OpenBox(sealed, client.Public(), server);
  ASSERT_TRUE(plain) << sealed_hex;
  EXPECT_EQ(*plain, "{\"version\":2}");

  // The relay seals; tweetnacl opens as the client.
  const std::string ours = *SealBox("{\"version\":2}", client.Public(), server);
  EXPECT_EQ(RunCommand(base + "open " + server.Public().Hex() + " " + client_sec + " " + EncodeHex(ours)),
            "{\"version\":2}");
}

}  // namespace
}  // namespace brenvix::derp
