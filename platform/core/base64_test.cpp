#include "platform/core/base64.h"

#include <gtest/gtest.h>

namespace brenvix::base64 {
namespace {

TEST(Base64, Rfc4648VectorsInAllVariants) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},          {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(Encode(std::string_view(plain), kStd), coded);
    EXPECT_EQ(Decode(coded, kStd), plain);
    std::string raw = coded;
    while (!raw.empty() && raw.back() == '=') raw.pop_back();
    EXPECT_EQ(Encode(std::string_view(plain), kRawUrl), raw);
    EXPECT_EQ(Decode(raw, kRawUrl), plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(Encode(bytes, kStd), "+//+");
  EXPECT_EQ(Encode(bytes, kUrl), "-__-");
  EXPECT_FALSE(Decode("+//+", kUrl));
  EXPECT_FALSE(Decode("-__-", kStd));
}

TEST(Base64, StrictRefusals) {
  const char* bad_padded[] = {"Zg=", "Zg", "Zm9", "Z===", "Zh==", "Zm9v\n", "Zm=v", "====", "Zg==Zg=="};
  for (const char* t : bad_padded) EXPECT_FALSE(Decode(t, kStd)) << t;
  const char* bad_raw[] = {"Zg==", "Z", "Zh", "Zm9vYmF", "Zm 9"};
  for (const char* t : bad_raw) EXPECT_FALSE(Decode(t, kRawStd)) << t;
}

}  // namespace
}  // namespace brenvix::base64
