/*
 * Checks the header's exact text for plain, empty and awkward proofs, and that the signing form is
 * the unpadded base64url of that text.
 */
#include "token-issuer/models/token_header.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/core/base64.h"
#include "platform/core/json_writer.h"

namespace brenvix::tokenissuer::models {
namespace {

TEST(TokenHeader, MembersInOrderWithTheProofQuotedAsTheWriterQuotesIt) {
  EXPECT_EQ(TokenHeader("c2lnbmF0dXJl").Json(),
            R"({"alg":"EdDSA","jwk_proof":"c2lnbmF0dXJl","typ":"JWT+BVXAT"})");
  EXPECT_EQ(TokenHeader("").Json(), R"({"alg":"EdDSA","jwk_proof":"","typ":"JWT+BVXAT"})");
  // Quotes, markup characters, line separators, control bytes, a stray non-UTF-8 byte and a long
  // proof. The explicit length 4 is needed because the literal starts with a zero byte.
  const std::string proofs[] = {
      "a\"b\\c",      "<&>",
      "\u2028\u2029", std::string("\0\x01\x1f\x7f", 4),
      "\xc3\xa9\xff", std::string(450, 'Q') + "==",
  };
  for (const std::string& proof : proofs) {
    EXPECT_EQ(TokenHeader(proof).Json(),
              R"({"alg":"EdDSA","jwk_proof":)" + json::Quote(proof) + R"(,"typ":"JWT+BVXAT"})")
        << ::testing::PrintToString(proof);
    // Encoded once for signing, from the same text.
    const TokenHeader header(proof);
    // Asserted, since the next line dereferences it.
    ASSERT_NE(header.Signing(), nullptr);
    EXPECT_EQ(header.Signing()->Encoded(), base64::Encode(header.Json(), base64::kRawUrl));
  }
}

}  // namespace
}  // namespace brenvix::tokenissuer::models
