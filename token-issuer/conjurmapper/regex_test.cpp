// The expression engine as the mapping file uses it: leftmost-first search,
// both spellings of named groups, and replace-all with group references.
#include "token-issuer/conjurmapper/regex.h"

#include <gtest/gtest.h>

namespace brenvix::conjurmapper {
namespace {

Regexp Must(std::string_view pattern) {
  auto re = Regexp::Compile(pattern);
  EXPECT_TRUE(re) << pattern << ": " << re.error().Message();
  return *re;
}

TEST(Regexp, NamesGroupsInBothSpellings) {
  Regexp re = Must("(?P<a>x)(y)(?<b>z)");
  EXPECT_EQ(re.SubexpNames(), (std::vector<std::string>{"", "a", "", "b"}));
  EXPECT_EQ(re.String(), "(?P<a>x)(y)(?<b>z)");
  // Inside a class or behind a backslash "(?<" is plain text, not a group.
  EXPECT_EQ(Must("[(?<c>]").SubexpNames().size(), 1u);
  EXPECT_TRUE(Must("[(?<c>]+").MatchString("c>"));
  EXPECT_TRUE(Must(R"(\(?<d>)").MatchString("<d>"));
  EXPECT_EQ(Must("[]](?<e>q)").SubexpNames(), (std::vector<std::string>{"", "e"}));
}

TEST(Regexp, FindsTheLeftmostFirstMatchAnywhere) {
  struct Case {
    std::string pattern, text;
    std::vector<std::optional<std::string>> want;  // empty: no match
  };
  const Case cases[] = {
      {"a|ab", "xab", {"a"}},  // first alternative, not the longest
      {"b+", "abbbc", {"bbb"}},
      {"^b", "ab", {}},  // anchors only where written
      {"(?P<x>a)|(?P<y>b)", "b", {"b", std::nullopt, "b"}},
      {"(a)(b)?", "ac", {"a", "a", std::nullopt}},
      {"c$", "abc\n", {}},  // $ is the end of the text, not of a line
      {"\\d+", "ab12", {"12"}},
  };
  for (const Case& c : cases) {
    auto got = Must(c.pattern).FindSubmatch(c.text);
    std::vector<std::optional<std::string>> have;
    for (const auto& g : got) have.push_back(g ? std::optional<std::string>(*g) : std::nullopt);
    EXPECT_EQ(have, c.want) << c.pattern << " in " << c.text;
    EXPECT_EQ(Must(c.pattern).MatchString(c.text), !c.want.empty());
  }
}

TEST(Regexp, ReplacesEveryMatchWithExpandedReferences) {
  struct Case {
    std::string pattern, src, repl, want;
  };
  const Case cases[] = {
      {"a(x*)b", "-ab-axxb-", "${1}W", "-W-xxW-"},
      {"a(x*)b", "-ab-axxb-", "$1W", "---"},  // "$1W" names a group "1W"
      {"a(x*)b", "-ab-axxb-", "$1", "--xx-"},
      {"a(?P<x>x*)b", "-ab-axxb-", "[$x|${x}]", "-[|]-[xx|xx]-"},
      {"a(x*)b", "ab", "$0$0", "abab"},
      {"a", "a", "$$1 $", "$1 $"},
      {"a", "a", "${1", "${1"},            // unclosed brace: the dollar is text
      {"a", "a", "$-$}", "$-$}"},          // nothing that names a group
      {"a", "a", "$9${nope}.", "."},       // missing groups insert nothing
      {"(a)|(b)", "ab", "[$2]", "[][b]"},  // a group that took no part
      {"x*", "abc", "-", "-a-b-c-"},
      {"a*", "baaac", "-", "-b-c-"},
      {"", "é", "-", "-é-"},      // empty matches step over whole characters
      {"^a", "aaa", "b", "baa"},  // ^ only at the very start
      {"z", "abc", "-", "abc"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Must(c.pattern).ReplaceAllString(c.src, c.repl), c.want)
        << c.pattern << " / " << c.src << " / " << c.repl;
  }
}

TEST(Regexp, ReportsWhyAnExpressionDoesNotCompile) {
  const std::pair<std::string, std::string> cases[] = {
      {"(", "error parsing regexp: missing closing ): `(`"},
      {"a)", "error parsing regexp: unexpected ): `a)`"},
      {"[a", "error parsing regexp: missing closing ]: `[a`"},
      {"x**", "error parsing regexp: invalid nested repetition operator: `**`"},
      {"(?<=a)b", "error parsing regexp: invalid or unsupported Perl syntax: `(?<`"},
      {"\\8", "error parsing regexp: invalid escape sequence: `\\8`"},
  };
  for (const auto& [pattern, message] : cases) {
    auto re = Regexp::Compile(pattern);
    ASSERT_FALSE(re) << pattern;
    EXPECT_EQ(re.error().Message(), message);
  }
}

}  // namespace
}  // namespace brenvix::conjurmapper
