#include "platform/core/quote.h"

#include <gtest/gtest.h>

namespace brenvix {
namespace {

TEST(GoQuoteTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xff", R"("\xff")"},
      {"\xc2\x85", R"("\u0085")"},
  };
  for (const auto& c : cases) EXPECT_EQ(GoQuote(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace brenvix
