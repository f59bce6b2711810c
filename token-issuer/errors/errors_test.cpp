/*
 * Checks the table of internal codes and the error values made from it. The first test reads codes
 * with and without rows through the accessors and then through the converted error. The second
 * puts details, causes and plain text around codes and searches the resulting chains.
 */
#include "token-issuer/errors/errors.h"

#include <gtest/gtest.h>

namespace brenvix::tokenissuer::errors {
namespace {

TEST(ErrCodeInternal, TableRowsAndFallbacks) {
  // 5 codes from 2000 to 2004 plus 29 from 2105 to 2133; a new row must raise this number.
  EXPECT_EQ(InternalCodeTable().size(), 34u);
  const struct {
    std::int32_t code;
    std::string_view msg;
    int status;
  } cases[] = {
      {2000, "unknown internal error", 500},
      {2003, "workload connection not found", 404},
      {2004, "data was not modified", 304},
      {2118, "invalid cedar policy in workload connection configuration", 500},
      {2130, "aws sts unavailable", 502},
      {2133, "aws sts is throttling requests, try again later", 503},
      // No rows: read as 2000.
      {2005, "unknown internal error", 500},
      {2050, "unknown internal error", 500},
      {2104, "unknown internal error", 500},
      {2134, "unknown internal error", 500},
      {-1, "unknown internal error", 500},
  };
  for (const auto& c : cases) {
    ErrCodeInternal code(c.code);
    EXPECT_EQ(code.Error(), c.msg) << c.code;
    EXPECT_EQ(code.String(), c.msg) << c.code;
    EXPECT_EQ(code.Status(), c.status) << c.code;
    // For 2005 Lookup gives nullptr, so AsError builds a fresh node instead of taking one from
    // Sentinels().
    brenvix::Error e = code;
    EXPECT_EQ(e.Message(), c.msg);
    EXPECT_EQ(e.FindCode(InternalCodes::kDomain), c.code);  // the number itself is kept
  }
}

TEST(ErrCodeInternal, BareCodesAreSentinelsAndChainsFindTheFirst) {
  brenvix::Error a = kWorkloadConnectionNotFound;
  brenvix::Error b = ErrCodeInternal(2003);
  // Both conversions return the node kept for row 2003, so this tests identity, not equal text.
  EXPECT_TRUE(a.SameAs(b));

  // 2003 wrapping a cause whose code carries a plain-text detail.
  brenvix::Error inner = kSigningKeyNotFound.With("kid abc");
  EXPECT_EQ(inner.Message(), "signing key not found: kid abc");
  brenvix::Error both = kWorkloadConnectionNotFound.Wrap(inner);
  EXPECT_EQ(both.Message(), "workload connection not found: signing key not found: kid abc");
  // Wrap joins its own code ahead of the cause, so the search meets 2003 before 2116, which
  // HasCode still finds deeper down.
  EXPECT_EQ(FindInternalCode(both), kWorkloadConnectionNotFound);
  EXPECT_TRUE(HasCode(both, kSigningKeyNotFound));
  EXPECT_TRUE(both.Is(kWorkloadConnectionNotFound));
  EXPECT_FALSE(HasCode(both, kTokenExpired));

  brenvix::Error wrapped = brenvix::Error::Wrap("resolve", brenvix::Error::Wrap("load", kNotFound));
  EXPECT_EQ(FindInternalCode(wrapped), kNotFound);
  EXPECT_FALSE(FindInternalCode(brenvix::Error("plain")));
  EXPECT_EQ(fmt::format("{}", kTokenExpired), "token expired");
}

}  // namespace
}  // namespace brenvix::tokenissuer::errors
