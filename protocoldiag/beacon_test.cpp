/*
 * Pins the results of beacon verification, key list parsing and RFC 3339 parsing, down to the
 * exact error texts. Test beacons are signed on the spot, so a case can spoil the key, the body or
 * the signature on its own and reach one chosen check. The current time is passed in as a fixed
 * instant, which keeps expiry independent of the real clock.
 */
#include "protocoldiag/beacon.h"

#include <gtest/gtest.h>

#include "platform/core/base64.h"
#include "protocoldiag/testing/beacon_maker.h"

namespace brenvix::protocoldiag {
namespace {

using testing::Key32;
using testing::MakeBeacon;
using testing::Sign;

// exp carries a fraction and a +02:00 offset on purpose: it is 08:05:00.5 UTC, earlier than iat at
// 10:00:00 UTC. Verify does not compare the two, so the beacon is still good at 08:00:00.
const std::string kClaims =
    R"({"kid":"k1","rid":"run-1","at":"synthetic","aid":"agent-7","tn":"team-a",)"
    R"("iat":"2024-05-01T10:00:00Z","exp":"2024-05-01T10:05:00.5+02:00"})";

// Dereferences without a check, so it takes only text that parses; invalid forms are tested
// through ParseRFC3339 itself.
TimePoint At(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

// Two ids with different keys let a case sign with a registered key that is not the one its kid
// names.
BeaconKeys Keys() {
  return *BeaconKeys::NewBeaconKeys({{"k1", Key32('a')}, {"k2", Key32('b')}});
}

TEST(BeaconVerify, ValidBeaconYieldsClaims) {
  const std::string beacon = MakeBeacon(Key32('a'), kClaims);
  auto [claims, err] = Keys().Verify(beacon, At("2024-05-01T08:00:00Z"));
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(claims.KeyID, "k1");
  EXPECT_EQ(claims.RunID, "run-1");
  EXPECT_EQ(claims.AgentType, "synthetic");
  EXPECT_EQ(claims.AgentID, "agent-7");
  EXPECT_EQ(claims.TeamName, "team-a");
  EXPECT_EQ(claims.IssuedAt, At("2024-05-01T10:00:00Z"));
  EXPECT_EQ(claims.ExpiresAt, At("2024-05-01T08:05:00.5Z"));
}

// Pins the boundary from both sides: exp itself passes, and one nanosecond later fails.
TEST(BeaconVerify, ExpiryIsStrictlyAfterExp) {
  const std::string beacon = MakeBeacon(Key32('a'), kClaims);
  const TimePoint exp = At("2024-05-01T08:05:00.5Z");
  EXPECT_FALSE(Keys().Verify(beacon, exp).second);
  auto [claims, err] = Keys().Verify(beacon, exp + std::chrono::nanoseconds(1));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->SameAs(ErrBeaconExpired()));
  EXPECT_EQ(err->Message(), "protocoldiag: beacon expired");
  EXPECT_EQ(claims.RunID, "run-1");  // expired beacons keep their claims
}

// A null exp is treated like an absent one and leaves kZeroTime, which lies before now. The
// signature is good, so the claims come back with the error.
TEST(BeaconVerify, MissingExpIsExpiredWithClaims) {
  const std::string beacon = MakeBeacon(Key32('a'), R"({"kid":"k1","rid":"r","exp":null})");
  auto [claims, err] = Keys().Verify(beacon, At("2024-05-01T08:00:00Z"));
  ASSERT_TRUE(err);
  EXPECT_TRUE(err->SameAs(ErrBeaconExpired()));
  EXPECT_EQ(claims.RunID, "r");
  EXPECT_EQ(claims.ExpiresAt, kZeroTime);
}

// The year 2999 lies beyond the nanosecond clock, so both times saturate at its maximum, which is
// still after now. The unknown member "extra" with its nested value must not disturb the others.
TEST(BeaconVerify, FutureIatPassesAndCaseInsensitiveKeys) {
  const std::string beacon = MakeBeacon(
      Key32('b'),
      R"({"KID":"k2","Rid":"r","extra":[1,{"x":2}],"iat":"2999-01-01T00:00:00Z","exp":"2999-01-01T00:00:00Z"})");
  auto [claims, err] = Keys().Verify(beacon, At("2024-05-01T08:00:00Z"));
  ASSERT_FALSE(err) << err->Message();
  EXPECT_EQ(claims.KeyID, "k2");
  EXPECT_EQ(claims.RunID, "r");
}

TEST(BeaconVerify, Failures) {
  const std::string body = base64::Encode(kClaims, base64::kRawUrl);
  const std::string good_sig = base64::Encode(Sign(Key32('a'), "pdb1." + body), base64::kRawUrl);
  // Valid base64url of a signature one byte short, so it passes decoding and is stopped by the
  // length comparison.
  const std::string sig31 =
      base64::Encode(Sign(Key32('a'), "pdb1." + body).substr(0, 31), base64::kRawUrl);
  std::string flipped = Sign(Key32('a'), "pdb1." + body);
  // Changes a single bit and keeps the length, so only the byte comparison can reject it.
  flipped[5] ^= 1;
  // The JSON is 11 bytes, which leaves a remainder of 2 when divided by 3, so the padded alphabet
  // adds one '='.
  const std::string padded_body = base64::Encode(R"({"kid":"k"})", base64::kUrl);
  struct Case {
    std::string name;
    std::string beacon;
    std::string want;
  };
  // The rows follow the order of the checks: prefix, dot, signature, body, claims, key id, MAC.
  // Each beacon passes the checks before the one it is meant to fail. The bytes fb ff encode to
  // "+/8" in the standard alphabet, and '+' and '/' are not base64url characters.
  const Case cases[] = {
      {"no prefix", "pdb2." + body + "." + good_sig, "protocoldiag: not a beacon"},
      {"no dot", "pdb1." + body, "protocoldiag: malformed beacon"},
      {"signature with dot", "pdb1." + body + "." + good_sig + ".x",
       "protocoldiag: malformed beacon signature"},
      {"padded signature", "pdb1." + body + "." + good_sig + "=",
       "protocoldiag: malformed beacon signature"},
      {"std alphabet body", "pdb1." + base64::Encode(std::string("\xfb\xff"), base64::kRawStd) +
                                "." + good_sig,
       "protocoldiag: malformed beacon body"},
      {"padded body", "pdb1." + padded_body + "." + good_sig,
       "protocoldiag: malformed beacon body"},
      {"not json", MakeBeacon(Key32('a'), "nope"), "protocoldiag: malformed beacon claims"},
      {"wrong type", MakeBeacon(Key32('a'), R"({"kid":"k1","rid":5})"),
       "protocoldiag: malformed beacon claims"},
      {"bad time", MakeBeacon(Key32('a'), R"({"kid":"k1","exp":"2024-05-01 10:00:00Z"})"),
       "protocoldiag: malformed beacon claims"},
      {"unknown kid", MakeBeacon(Key32('a'), R"({"kid":"k9"})"),
       R"(protocoldiag: unknown beacon key ID "k9")"},
      {"wrong key", MakeBeacon(Key32('b'), kClaims), "protocoldiag: beacon signature mismatch"},
      {"31-byte signature", "pdb1." + body + "." + sig31, "protocoldiag: beacon signature mismatch"},
      {"one byte differs", "pdb1." + body + "." + base64::Encode(flipped, base64::kRawUrl),
       "protocoldiag: beacon signature mismatch"},
      {"signed over decoded json",
       "pdb1." + body + "." + base64::Encode(Sign(Key32('a'), "pdb1." + kClaims), base64::kRawUrl),
       "protocoldiag: beacon signature mismatch"},
  };
  for (const Case& c : cases) {
    auto [claims, err] = Keys().Verify(c.beacon, At("2024-05-01T08:00:00Z"));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->Message(), c.want) << c.name;
    // None of these failures may leak claims, even where the body decoded well.
    EXPECT_EQ(claims, BeaconClaims{}) << c.name;
  }
}

// The beacon is both wrongly signed and without exp. Reporting expiry here would hand out claims
// nobody has proven.
TEST(BeaconVerify, MismatchReportedBeforeExpiry) {
  const std::string beacon = MakeBeacon(Key32('b'), R"({"kid":"k1"})");
  auto [claims, err] = Keys().Verify(beacon, At("2024-05-01T08:00:00Z"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err->Message(), "protocoldiag: beacon signature mismatch");
}

TEST(BeaconKeysParse, Table) {
  const std::string k32 = base64::Encode(Key32('x'), base64::kStd);
  // One byte below the minimum length.
  const std::string k31 = base64::Encode(std::string(31, 'x'), base64::kStd);
  struct Case {
    std::string text;
    std::string want_err;  // empty: parses
  };
  // Blank pieces are neither entries nor errors, which is why "k2=" after an empty piece is entry
  // 2. Base64 errors quote the id as written, hence "k1 " with its space, while the length error
  // quotes the trimmed id.
  const Case cases[] = {
      {"k1:" + k32, ""},
      {"  k1 :  " + k32 + "  , ,", ""},
      {"k1:" + k31, R"(protocoldiag: beacon key "k1" must be at least 32 bytes, got 31)"},
      {" , ,  ", "protocoldiag: at least one beacon key is required"},
      {"", "protocoldiag: at least one beacon key is required"},
      {"k1" + k32, "protocoldiag: beacon key entry 1 is not kid:base64"},
      {"k1:" + k32 + ", , k2=" + k32, "protocoldiag: beacon key entry 2 is not kid:base64"},
      {":" + k32, "protocoldiag: beacon key ID must not be empty"},
      {"k1 :" + k32.substr(0, k32.size() - 1),
       R"(protocoldiag: beacon key "k1 ": illegal base64 data at input byte 43)"},
  };
  for (const Case& c : cases) {
    auto keys = ParseBeaconKeys(c.text);
    if (c.want_err.empty()) {
      ASSERT_TRUE(keys) << c.text << ": " << keys.error().Message();
      EXPECT_EQ(keys->size(), 1u);
    } else {
      ASSERT_FALSE(keys) << c.text;
      EXPECT_EQ(keys.error().Message(), c.want_err) << c.text;
    }
  }
}

// The ids differ only by a space before the colon, so they collapse into one after trimming. The
// beacon signed with the second key shows which value was kept.
TEST(BeaconKeysParse, LaterDuplicateWins) {
  const std::string a = base64::Encode(Key32('a'), base64::kStd);
  const std::string b = base64::Encode(Key32('b'), base64::kStd);
  auto keys = ParseBeaconKeys("k1:" + a + ", k1 :" + b);
  ASSERT_TRUE(keys);
  EXPECT_EQ(keys->size(), 1u);
  const std::string beacon = MakeBeacon(Key32('b'), R"({"kid":"k1","exp":"2999-01-01T00:00:00Z"})");
  EXPECT_FALSE(keys->Verify(beacon, At("2024-05-01T08:00:00Z")).second);
}

TEST(BeaconKeysNew, CopiesAndChecks) {
  EXPECT_EQ(BeaconKeys::NewBeaconKeys({}).error().Message(),
            "protocoldiag: at least one beacon key is required");
  EXPECT_EQ(BeaconKeys::NewBeaconKeys({{"", Key32()}}).error().Message(),
            "protocoldiag: beacon key ID must not be empty");
}

TEST(RFC3339, Forms) {
  EXPECT_EQ(At("1970-01-01T00:00:01Z"), TimePoint(std::chrono::seconds(1)));
  EXPECT_EQ(At("1970-01-01T01:00:01+01:00"), TimePoint(std::chrono::seconds(1)));
  EXPECT_EQ(At("1970-01-01T00:00:00.000000001z"), TimePoint(std::chrono::nanoseconds(1)));
  // In order: no zone, a dot without digits, month 13, a day that does not exist, an offset
  // without its colon, and text too short for a year.
  for (const char* bad : {"1970-01-01T00:00:00", "1970-01-01T00:00:00.Z", "1970-13-01T00:00:00Z",
                          "1970-02-30T00:00:00Z", "1970-01-01T00:00:00+0100", "x"}) {
    EXPECT_FALSE(ParseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace brenvix::protocoldiag
