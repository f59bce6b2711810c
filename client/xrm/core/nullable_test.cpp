/*
 * Checks how the wrappers' set flag and held value move through Set, Unset and JSON reading, then
 * which JSON forms the primitive wrappers accept and write back. The last test pins down which
 * values IsNil counts as nothing.
 */
#include "client/xrm/core/nullable.h"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include "client/xrm/core/is_nil.h"

namespace xrm {
namespace {

// Marshalling looks only at the held value, so an unset time gives null and not the text of the
// zero time.
TEST(NullableTest, FreshWrapperIsUnsetAndWritesNull) {
  NullableInt32 w;
  EXPECT_FALSE(w.IsSet());
  EXPECT_EQ(w.Get(), nullptr);
  EXPECT_EQ(w.MarshalJSON().value(), "null");
  NullableTime t;
  EXPECT_EQ(t.MarshalJSON().value(), "null");
}

TEST(NullableTest, SetUnsetAndSetToNothing) {
  NullableString w;
  // An explicit null has the same Get and the same JSON as an unset wrapper; IsSet alone tells the
  // two apart.
  w.Set(std::nullopt);
  EXPECT_TRUE(w.IsSet());
  EXPECT_EQ(w.Get(), nullptr);
  EXPECT_EQ(w.MarshalJSON().value(), "null");
  w.Set(std::string("a<b"));
  ASSERT_NE(w.Get(), nullptr);
  EXPECT_EQ(*w.Get(), "a<b");
  EXPECT_EQ(w.MarshalJSON().value(), "\"a\\u003cb\"");
  w.Unset();
  EXPECT_FALSE(w.IsSet());
  EXPECT_EQ(w.Get(), nullptr);
}

TEST(NullableTest, UnmarshalSetsTheFlagFirst) {
  NullableInt32 w;
  ASSERT_TRUE(w.UnmarshalJSON("null"));
  EXPECT_TRUE(w.IsSet());
  EXPECT_EQ(w.Get(), nullptr);

  ASSERT_TRUE(w.UnmarshalJSON("5"));
  ASSERT_NE(w.Get(), nullptr);
  EXPECT_EQ(*w.Get(), 5);

  // The two failures arise at different steps, both after the flag is raised: the quoted 5 parses
  // and fails in ReadValue, while the lone brace already fails in ParseJson.
  NullableInt32 bad;
  EXPECT_FALSE(bad.UnmarshalJSON("\"5\""));
  EXPECT_TRUE(bad.IsSet());
  NullableInt32 malformed;
  EXPECT_FALSE(malformed.UnmarshalJSON("{"));
  EXPECT_TRUE(malformed.IsSet());
}

TEST(NullableTest, EachPrimitiveReadsAndWritesItsOwnForm) {
  NullableBool b;
  ASSERT_TRUE(b.UnmarshalJSON("true"));
  EXPECT_EQ(b.MarshalJSON().value(), "true");
  EXPECT_FALSE(NullableBool().UnmarshalJSON("1"));

  NullableInt64 i;
  ASSERT_TRUE(i.UnmarshalJSON("-9223372036854775808"));
  EXPECT_EQ(i.MarshalJSON().value(), "-9223372036854775808");
  // One past the largest 64-bit value, and below it one past the largest 32-bit value, must fail
  // and not wrap. 1.0 and 1e2 fail too, although both are whole numbers.
  EXPECT_FALSE(NullableInt64().UnmarshalJSON("9223372036854775808"));
  EXPECT_FALSE(NullableInt32().UnmarshalJSON("2147483648"));
  EXPECT_FALSE(NullableInt32().UnmarshalJSON("1.0"));
  EXPECT_FALSE(NullableInt32().UnmarshalJSON("1e2"));

  NullableTime t;
  ASSERT_TRUE(t.UnmarshalJSON("\"2024-05-06T07:08:09.120+01:00\""));
  // The trailing zero of .120 is dropped, while the +01:00 offset is kept.
  EXPECT_EQ(t.MarshalJSON().value(), "\"2024-05-06T07:08:09.12+01:00\"");
  EXPECT_FALSE(NullableTime().UnmarshalJSON("\"yesterday\""));
  NullableTime far;
  far.Set(Time::FromCivil(10000, 1, 1, 0, 0, 0));
  EXPECT_FALSE(far.MarshalJSON().has_value());
}

TEST(IsNilTest, NothingAndEmptyReferencesOnly) {
  int* null_ptr = nullptr;
  int zero = 0;
  std::optional<std::vector<int>> no_list;
  std::optional<std::vector<int>> empty_list = std::vector<int>{};
  std::optional<std::map<std::string, int>> no_map;
  std::array<int, 3> zeros{};
  std::array<int, 3> not_zeros{0, 1, 0};
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_TRUE(IsNil(null_ptr));
  EXPECT_TRUE(IsNil(no_list));
  EXPECT_TRUE(IsNil(no_map));
  // An array is nil when its elements are all zero, so {0, 1, 0} below is not.
  EXPECT_TRUE(IsNil(zeros));
  EXPECT_TRUE(IsNil(std::shared_ptr<int>()));
  EXPECT_TRUE(IsNil(std::function<void()>()));
  EXPECT_TRUE(IsNil(brenvix::json::Value()));
  EXPECT_FALSE(IsNil(&zero));
  // A held list without elements differs from an optional that holds no list.
  EXPECT_FALSE(IsNil(empty_list));
  EXPECT_FALSE(IsNil(not_zeros));
  EXPECT_FALSE(IsNil(0));
  EXPECT_FALSE(IsNil(std::string()));
  EXPECT_FALSE(IsNil(std::vector<int>{}));
  EXPECT_FALSE(IsNil(std::function<void()>([] {})));
  EXPECT_FALSE(IsNil(brenvix::json::Value::Double(0)));
  EXPECT_FALSE(IsNil(brenvix::json::Value::Object({})));
}

}  // namespace
}  // namespace xrm
