/*
 * Builds small trees of errors and queries them from the outermost one. The tests pin the joined
 * text, identity as against equal wording, the order in which codes are found, and payload lookup
 * by type. The last one covers the helpers that return an error in place of a value.
 */
#include "platform/core/error.h"

#include <gtest/gtest.h>

namespace brenvix {
namespace {

struct HttpDetail {
  int status;
};

TEST(Error, WrapKeepsCauseAndText) {
  const Error base("connection refused");
  const Error e = Error::Wrapf(base, "failed to listen on {}", ":20000");
  EXPECT_EQ(e.Message(), "failed to listen on :20000: connection refused");
  EXPECT_TRUE(e.Is(base));
  // Is looks down into causes only, so a cause does not match its wrapper.
  EXPECT_FALSE(base.Is(e));
}

TEST(Error, SentinelsCompareByIdentityNotText) {
  const Error sentinel("not found");
  const Error same_text("not found");
  EXPECT_TRUE(Error::Wrap("lookup", sentinel).Is(sentinel));
  EXPECT_FALSE(Error::Wrap("lookup", same_text).Is(sentinel));
}

// Two families of codes, as their owners define them.
constexpr CodeDomain kStoreCodes{"store"};
// Needs a lasting address: codes keep a pointer to their domain, and that address tells families
// apart.
constexpr CodeDomain kApiCodes{"api"};

TEST(Error, JoinKeepsBothCausesAndCodeSearchIsDepthFirst) {
  const Error a = Error::Code({&kStoreCodes, 2003}, "workload connection not found");
  const Error b = Error::Code({&kStoreCodes, 2116}, "other");
  const Error inner = Error::Wrap("loading", a);
  const Error joined = Error::Join(inner, b);
  EXPECT_EQ(joined.Message(), "loading: workload connection not found: other");
  // 2003 lies one level deeper than 2116 yet is found first, as the walk finishes the first cause
  // before the second.
  EXPECT_EQ(joined.FindCode(kStoreCodes), 2003);
  EXPECT_TRUE(joined.Is(a));
  EXPECT_TRUE(joined.Is(b));
  EXPECT_EQ(joined.FindCode(kApiCodes), std::nullopt);
  EXPECT_EQ(joined.FindAnyCode(), (ErrorCodeValue{&kStoreCodes, 2003}));
  // The same number in another family is another code.
  EXPECT_EQ(Error::Code({&kApiCodes, 2003}, "x").FindCode(kStoreCodes), std::nullopt);
}

TEST(Error, OuterCodeWinsOverInner) {
  const Error inner = Error::Code({&kApiCodes, 1002}, "inner");
  const Error outer = Error::Make("outer: inner", {inner}, ErrorCodeValue{&kApiCodes, 1003});
  // The node's own code is tested before those of its causes.
  EXPECT_EQ(outer.FindCode(kApiCodes), 1003);
}

TEST(Error, TypedPayloadFoundThroughChain) {
  const Error typed = Error::WithPayload("bad status", HttpDetail{429});
  const Error e = Error::Wrap("call failed", typed);
  // A fatal check, since the next line reads through the pointer.
  ASSERT_NE(e.As<HttpDetail>(), nullptr);
  EXPECT_EQ(e.As<HttpDetail>()->status, 429);
  EXPECT_EQ(Error("plain").As<HttpDetail>(), nullptr);
}

TEST(Error, ResultHelpers) {
  auto f = [](bool ok) -> Result<int> {
    if (!ok) return Failf("value {} refused", 7);
    return 3;
  };
  EXPECT_EQ(*f(true), 3);
  EXPECT_EQ(f(false).error().Message(), "value 7 refused");
  EXPECT_EQ(fmt::format("{}", f(false).error()), "value 7 refused");
}

}  // namespace
}  // namespace brenvix
