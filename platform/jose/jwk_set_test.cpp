#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "platform/jose/jwk.h"
#include "platform/jose/status.h"
#include "platform/jose/testing/unreadable_keys.h"

namespace brenvix::jose {
namespace {

// RFC 7517 A.1's P-256 point.
constexpr char kX[] = "MKBCTNIcKUSDii11ySs3526iDZ8AiTo7Tu6KPAqv7D4";
constexpr char kY[] = "4Etl6SRW2YiLUrN5vfvVHuhp7x8PxltmWWlbbM4IFyM";

using testing::UnreadableKeysJson;

std::string GoodKey(const std::string& kid) {
  return fmt::format(R"({{"kty":"EC","crv":"P-256","x":"{}","y":"{}","kid":"{}"}})", kX, kY, kid);
}

// The fixture's keys, with `good` spliced in at `at`.
std::string MixedSet(const std::vector<std::string>& good, std::size_t at) {
  auto set = nlohmann::json::parse(UnreadableKeysJson());
  auto& keys = set["keys"];
  for (std::size_t i = 0; i < good.size(); ++i) {
    keys.insert(keys.begin() + static_cast<std::ptrdiff_t>(at + i), nlohmann::json::parse(good[i]));
  }
  return set.dump();
}

TEST(JwkSet, KeysThatCannotBeReadAreLeftOut) {
  const std::string fixture = UnreadableKeysJson();
  const std::size_t unreadable = nlohmann::json::parse(fixture)["keys"].size();
  ASSERT_GE(unreadable, 6u);
  for (std::size_t at : {std::size_t{0}, std::size_t{2}, unreadable}) {
    SCOPED_TRACE(at);
    std::vector<SkippedKey> skipped;
    auto set = ParseJwkSet(MixedSet({GoodKey("rs-1"), GoodKey("rs-2")}, at), &skipped);
    ASSERT_TRUE(set) << set.error().Message();
    ASSERT_EQ(set->size(), 2u);
    EXPECT_NE(set->FindByKeyId("rs-1"), nullptr);
    EXPECT_NE(set->FindByKeyId("rs-2"), nullptr);
    EXPECT_EQ(set->FindByKeyId("x25519-enc"), nullptr);
    ASSERT_EQ(skipped.size(), unreadable);
    // Positions are those of the set as published.
    EXPECT_EQ(skipped[0].position, at == 0 ? 2u : 0u);
    EXPECT_EQ(skipped[0].kid, "x25519-enc");
    EXPECT_EQ(StatusOf(skipped[0].reason), JoseStatus::kJwkUnsupportedCurve);
    EXPECT_EQ(skipped[1].kid, "secp256k1-sig");
    EXPECT_EQ(StatusOf(skipped[1].reason), JoseStatus::kJwkUnsupportedCurve);
    EXPECT_EQ(skipped[2].kid, "ml-dsa-44");
    EXPECT_EQ(StatusOf(skipped[2].reason), JoseStatus::kJwkUnsupportedKeyType);
    EXPECT_EQ(StatusOf(skipped[3].reason), JoseStatus::kJwkBadMember);           // RSA without "e"
    EXPECT_EQ(StatusOf(skipped[4].reason), JoseStatus::kJwkBadMember);           // x one byte short
    EXPECT_EQ(StatusOf(skipped[5].reason), JoseStatus::kJwkUnsupportedKeyType);  // no "kty"
  }
  // Without a list to fill, the set reads the same.
  auto quiet = ParseJwkSet(MixedSet({GoodKey("rs-1")}, 1));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->size(), 1u);
}

TEST(JwkSet, ASetWithNoReadableKeyIsRefused) {
  auto none = ParseJwkSet(UnreadableKeysJson());
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Message().starts_with("no key of the set can be read: key 0 of the set"))
      << none.error().Message();
  EXPECT_EQ(StatusOf(none.error()), JoseStatus::kJwkUnsupportedCurve);
  // Not a key set at all; a member that is no object is one more unreadable key.
  for (const char* text : {"", "{}", R"({"keys":{}})", R"({"keys":[1]})", R"({"keys":[null]})",
                           "[]", R"({"keys":[{"kty":"nope"}]})"}) {
    EXPECT_FALSE(ParseJwkSet(text)) << text;
  }
  auto one_of_two = ParseJwkSet(fmt::format(R"({{"keys":[1,{}]}})", GoodKey("a")));
  ASSERT_TRUE(one_of_two);
  EXPECT_EQ(one_of_two->size(), 1u);
  // An empty set is a set: it holds no key, and nothing was left out.
  auto empty = ParseJwkSet(R"({"keys":[]})");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(JwkSet, SkippedKeysAreNamedWithoutKeyMaterial) {
  std::vector<SkippedKey> skipped;
  ASSERT_TRUE(ParseJwkSet(MixedSet({GoodKey("good")}, 0), &skipped));
  const std::vector<std::string> lines = DescribeSkipped(skipped);
  ASSERT_EQ(lines.size(), skipped.size());
  EXPECT_EQ(lines[0], R"(key 1 (kid "x25519-enc"): jwk: unsupported curve "X25519")");
  EXPECT_EQ(lines[2], R"(key 3 (kid "ml-dsa-44"): jwk: unsupported key type "AKP")");
  EXPECT_EQ(lines[5], R"(key 6 (kid "no-kty"): jwk: member "kty" is missing)");
  // No member value of any skipped key appears.
  auto fixture = nlohmann::json::parse(UnreadableKeysJson());
  for (const auto& key : fixture["keys"]) {
    for (const char* member : {"x", "y", "n", "pub"}) {
      auto it = key.find(member);
      if (it == key.end() || it->get<std::string>().size() < 8) continue;
      const std::string value = it->get<std::string>();
      for (const std::string& line : lines) EXPECT_EQ(line.find(value), std::string::npos) << line;
    }
  }

  // Many bad keys: a few are named and the rest counted; long kids are cut.
  std::string many = R"({"keys":[)" + GoodKey("good");
  for (int i = 0; i < 12; ++i)
    many += fmt::format(R"(,{{"kty":"AKP","kid":"{}"}})", std::string(200, 'k'));
  many += "]}";
  ASSERT_TRUE(ParseJwkSet(many, &skipped));
  const std::vector<std::string> few = DescribeSkipped(skipped);
  ASSERT_EQ(few.size(), 9u);
  EXPECT_EQ(few.back(), "4 more");
  EXPECT_LT(few[0].size(), 150u) << few[0];
}

}  // namespace
}  // namespace brenvix::jose
