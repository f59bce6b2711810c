/*
 * Checks that a credential type matches only when its whole folded text equals the wanted name,
 * and how a document's held type is named.
 */
#include "token-issuer/authenticator/workload_authenticator.h"

#include <gtest/gtest.h>

namespace brenvix::authenticator {
namespace {

TEST(CredentialTypeTest, FoldsCaseAsUnicodeDoes) {
  EXPECT_TRUE(CredentialTypeIs("api_key", "api_key"));
  EXPECT_TRUE(CredentialTypeIs("API_KEY", "api_key"));
  EXPECT_TRUE(CredentialTypeIs("Aws_Iam", "aws_iam"));
  EXPECT_TRUE(CredentialTypeIs("api_\u212Aey", "api_key"));  // Kelvin sign
  EXPECT_TRUE(CredentialTypeIs("aw\u017F_iam", "aws_iam"));  // long s
  EXPECT_FALSE(CredentialTypeIs("api_key ", "api_key"));
  EXPECT_FALSE(CredentialTypeIs("api_ke", "api_key"));
  EXPECT_FALSE(CredentialTypeIs("jwt", "api_key"));
  EXPECT_FALSE(CredentialTypeIs("\xff\xfe", "jw"));
  // These two bytes would decode to 0x4B, below the 0x80 minimum for two bytes. The literal is
  // split because "e" is a hex digit and would extend the escape.
  EXPECT_FALSE(CredentialTypeIs("api_\xc1\x8b" "ey", "api_key"));  // overlong "K"
  EXPECT_FALSE(CredentialTypeIs("", "jwt"));
}

TEST(CredentialTypeTest, DocumentTypeNames) {
  EXPECT_EQ(DocumentTypeName(IdentityDocument{}), "<nil>");
  EXPECT_EQ(DocumentTypeName(IdentityDocument{42}), "int");
}

}  // namespace
}  // namespace brenvix::authenticator
