/*
 * Checks the text helpers mostly through tables: each test walks its rows, calls one helper and
 * compares the result with the value written beside the input. EqualFoldAscii and IsTokenChar also
 * run over all byte values against a simple rule spelled out in the test. The run scanners of
 * ascii_scan.h are checked by CheckEveryStopAtEveryOffset, which builds texts with one stopping
 * byte at each place and compares each scanner with ReferenceRunEnd. The tests share no state, so
 * they can run in any order.
 */
#include "platform/core/text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/core/ascii_scan.h"

namespace brenvix::text {
namespace {

TEST(DecodeUtf8Test, ValidAndInvalidSequences) {
  struct Case {
    // A std::string rather than a char pointer, since the NUL case has a length of one that a C
    // string would lose.
    std::string in;
    char32_t code_point;
    std::size_t size;
    bool valid;
  };
  // A valid row gives the bits of the lead and continuation bytes joined: E2 82 AC carries 2, 02
  // and 2C, so 0x2000 + 0x80 + 0x2C = 0x20AC. An invalid row has size 1 whatever its length, so a
  // caller that steps by `size` looks at the next byte on its own.
  const Case cases[] = {
      {"a", 'a', 1, true},
      {std::string(1, '\0'), 0, 1, true},
      {"\xc3\xa9x", 0xE9, 2, true},
      {"\xe2\x82\xac", 0x20AC, 3, true},
      {"\xef\xbf\xbd", 0xFFFD, 3, true},  // a real U+FFFD is valid
      {"\xf0\x9f\x98\x80", 0x1F600, 4, true},
      {"\xf4\x8f\xbf\xbf", 0x10FFFF, 4, true},
      {"\x80", kReplacementChar, 1, false},              // stray continuation byte
      {"\xc0\x80", kReplacementChar, 1, false},          // overlong NUL
      {"\xe0\x80\xaf", kReplacementChar, 1, false},      // overlong "/"
      {"\xed\xa0\x80", kReplacementChar, 1, false},      // surrogate
      {"\xf4\x90\x80\x80", kReplacementChar, 1, false},  // past U+10FFFF
      {"\xf5\x80\x80\x80", kReplacementChar, 1, false},
      {"\xff", kReplacementChar, 1, false},
      {"\xe2\x82", kReplacementChar, 1, false},  // cut short
      {"\xc3x", kReplacementChar, 1, false},     // broken by an ASCII byte
  };
  for (const auto& c : cases) {
    const Utf8Char got = DecodeUtf8(c.in, 0);
    EXPECT_EQ(got.code_point, c.code_point) << c.in;
    EXPECT_EQ(got.size, c.size) << c.in;
    EXPECT_EQ(got.valid, c.valid) << c.in;
  }
  // Decoding starts where it is told, and a sequence cut by the end of the
  // text is invalid there too.
  EXPECT_EQ(DecodeUtf8("ab\xc3\xa9", 2).code_point, 0xE9u);
  EXPECT_FALSE(DecodeUtf8("ab\xc3", 2).valid);
}

TEST(DecodeUtf8Test, WholeTexts) {
  EXPECT_TRUE(IsValidUtf8(""));
  EXPECT_TRUE(IsValidUtf8("plain"));
  EXPECT_TRUE(IsValidUtf8("h\xc3\xa9llo \xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUtf8("ok\xc0\x80"));
  // ED BF BF would be U+DFFF, the last surrogate. The valid "ok" in front makes the check depend
  // on reading past the first character.
  EXPECT_FALSE(IsValidUtf8("ok\xed\xbf\xbf"));
  EXPECT_FALSE(IsValidUtf8("cut \xf0\x9f\x98"));
}

TEST(AppendUtf8Test, EncodesAndReadsBack) {
  // The values sit on both sides of each change in encoded length (7F/80, 7FF/800, FFFF/10000) and
  // on both sides of the surrogates (D7FF/E000), where a wrong comparison would show.
  for (char32_t cp :
       {0x0u, 0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    std::string out;
    AppendUtf8(out, cp);
    const Utf8Char back = DecodeUtf8(out, 0);
    // The cast makes the message a number; since C++20 a narrow stream has no usable operator<<
    // for char32_t.
    EXPECT_TRUE(back.valid) << static_cast<std::uint32_t>(cp);
    EXPECT_EQ(back.code_point, cp);
    // Equal sizes show that one character was written and nothing after it.
    EXPECT_EQ(back.size, out.size());
  }
  // Starting from "x" shows that the text already there is kept; each of the two bad values then
  // adds the three bytes of U+FFFD.
  std::string out = "x";
  AppendUtf8(out, 0xD800);
  AppendUtf8(out, 0x110000);
  EXPECT_EQ(out, "x\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(IsUnicodeSpaceTest, TheWhiteSpaceSet) {
  for (char32_t c : {0x09u, 0x0Au, 0x0Bu, 0x0Cu, 0x0Du, 0x20u, 0x85u, 0xA0u, 0x1680u, 0x2000u,
                     0x2005u, 0x200Au, 0x2028u, 0x2029u, 0x202Fu, 0x205Fu, 0x3000u}) {
    EXPECT_TRUE(IsUnicodeSpace(c)) << static_cast<std::uint32_t>(c);
  }
  // Near misses: direct neighbours of members (08, 0E, 21, 84, 200B, 202E), control characters
  // that are not in the set (1C, 1F), and invisible characters that are no white space (180E,
  // FEFF).
  for (char32_t c : {0x00u, 0x08u, 0x0Eu, 0x1Cu, 0x1Fu, 0x21u, 0x84u, 0x180Eu, 0x200Bu, 0x202Eu,
                     0xFEFFu, 0xFFFDu}) {
    EXPECT_FALSE(IsUnicodeSpace(c)) << static_cast<std::uint32_t>(c);
  }
}

TEST(Utf8LengthAtTest, CountsByTheLeadByte) {
  struct Case {
    std::string in;
    std::size_t at;
    std::size_t want;
  };
  // C0 80 counts as 2 here while DecodeUtf8 reads it as one invalid byte, so the two sizes can't
  // be swapped for each other. An offset equal to the length gives 0, not an error.
  const Case cases[] = {
      {"a", 0, 1},
      {"a", 1, 0},
      {"\xc3\xa9", 0, 2},
      {"\xc0\x80", 0, 2},  // the value is not checked
      {"\xe2\x82\xac", 0, 3},
      {"\xf0\x9f\x98\x80", 0, 4},
      {"\xe2\x82", 0, 1},  // cut short
      {"\xe2x\xac", 0, 1},
      {"\x80", 0, 1},
      {"\xff", 0, 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Utf8LengthAt(c.in, c.at), c.want) << c.in;
}

TEST(QuoteTest, Escapes) {
  struct Case {
    std::string in;
    std::string want;
  };
  // Raw literals show the escapes just as they come out; rows whose bytes are kept need ordinary
  // literals, because a raw one would not turn \xc3 into a byte. The overlong C0 80 comes out as
  // two \xNN escapes, one for each invalid byte.
  const Case cases[] = {
      {"", R"("")"},
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\n\t\r", R"("\n\t\r")"},
      {"\a\b\f\v", R"("\a\b\f\v")"},
      {std::string("\x01\x7f", 2), R"("\x01\x7f")"},
      {std::string(1, '\0'), R"("\x00")"},
      {"h\xc3\xa9", "\"h\xc3\xa9\""},
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"\xff", R"("\xff")"},
      {"\xc0\x80", R"("\xc0\x80")"},
      {"\xc2\x85", R"("\u0085")"},
      {"\xe2\x80\xa8", R"("\u2028")"},
      {"\xef\xbb\xbf", R"("\ufeff")"},
      {"\xc2\xa0", "\"\xc2\xa0\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

// The two forms agree on what both escape and on what both keep; only the
// printable-only form escapes the characters that show nothing.
TEST(QuoteTest, PrintableOnlyAlsoEscapesWhatDoesNotPrint) {
  struct Case {
    std::string in;
    std::string quoted;
    std::string printable_only;
  };
  // The first three rows are the same in both forms and the rest differ. The last one decodes to
  // 0x1FFFF, which does not fit four hex digits and so takes the eight-digit \U form.
  const Case cases[] = {
      {"a\"\n\x01", R"("a\"\n\x01")", R"("a\"\n\x01")"},
      {"h\xc3\xa9 \xf0\x9f\x98\x80", "\"h\xc3\xa9 \xf0\x9f\x98\x80\"",
       "\"h\xc3\xa9 \xf0\x9f\x98\x80\""},
      {"\xc2\x85\xef\xbb\xbf\xff", R"("\u0085\ufeff\xff")", R"("\u0085\ufeff\xff")"},
      {"\xc2\xad", "\"\xc2\xad\"", R"("\u00ad")"},                      // soft hyphen
      {"\xe2\x80\x8b", "\"\xe2\x80\x8b\"", R"("\u200b")"},              // zero-width space
      {"\xe2\x80\xae", "\"\xe2\x80\xae\"", R"("\u202e")"},              // right-to-left override
      {"\xe2\x81\xa0", "\"\xe2\x81\xa0\"", R"("\u2060")"},              // word joiner
      {"\xee\x80\x80", "\"\xee\x80\x80\"", R"("\ue000")"},              // private use
      {"\xef\xbf\xbe", "\"\xef\xbf\xbe\"", R"("\ufffe")"},              // noncharacter
      {"\xf0\x9f\xbf\xbf", "\"\xf0\x9f\xbf\xbf\"", R"("\U0001ffff")"},  // noncharacter
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in;
    EXPECT_EQ(QuotePrintableOnly(c.in), c.printable_only) << c.in;
  }
}

TEST(AppendEscapedTest, FixedEscapesAndTheCallersControlForm) {
  // Writes the byte's decimal value in angle brackets, so the expected text shows which bytes
  // reached the callback: 0x1f becomes <31>, while 0x80 is kept and never gets there.
  auto mark = [](std::string& out, unsigned char c) { out += "<" + std::to_string(c) + ">"; };
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"plain h\xc3\xa9", "plain h\xc3\xa9"},
      {"q\"b\\n\nr\rt\t", R"(q\"b\\n\nr\rt\t)"},
      {std::string("\0\x01\x1f\x7f\x80", 5), std::string("<0><1><31><127>\x80")},
      {"\v\f", "<11><12>"},
  };
  for (const auto& c : cases) {
    std::string out = "[";
    AppendEscaped(out, c.in, mark);
    EXPECT_EQ(out, "[" + c.want) << c.in;
  }
}

TEST(TrimTest, BlanksAndAsciiSpace) {
  struct Case {
    std::string in;
    std::string blanks;
    std::string ascii_space;
  };
  // Trimming stops at the first byte outside the helper's own set. In the fourth row TrimBlanks
  // takes the outer blanks and tab but stops at the newline, while TrimAsciiSpace takes everything
  // and leaves an empty text.
  const Case cases[] = {
      {"", "", ""},
      {" \t a b \t ", "a b", "a b"},
      {"\r\n a \v\f", "\r\n a \v\f", "a"},
      {" \t\n\r\v\f ", "\n\r\v\f", ""},
      {"\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0", "\xc2\xa0x\xc2\xa0"},  // no Unicode spaces
  };
  for (const Case& c : cases) {
    EXPECT_EQ(TrimBlanks(c.in), c.blanks) << c.in;
    EXPECT_EQ(TrimAsciiSpace(c.in), c.ascii_space) << c.in;
  }
}

TEST(EqualFoldAsciiTest, FoldsAsciiLettersOnly) {
  struct Case {
    std::string_view a, b;
    bool want;
  };
  // The two bytes of the last row's second place, A9 and 89, also differ only in the 0x20 bit, so
  // a fold that ignored that bit for all bytes would wrongly call them equal.
  const Case cases[] = {
      {"", "", true},
      {"Content-Type", "content-type", true},
      {"MAX-AGE", "max-age", true},
      {"max-age", "max-agE", true},
      {"max-age", "max-ag", false},
      {"a", "b", false},
      {"[", "{", false},  // differ only in the 0x20 bit, but are no letters
      {"@", "`", false},
      {"\xc3\xa9", "\xc3\x89", false},  // é and É: not ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFoldAscii(c.a, c.b), c.want) << c.a << " / " << c.b;
    // The swapped call catches a comparison that folds only one of its sides.
    EXPECT_EQ(EqualFoldAscii(c.b, c.a), c.want) << c.b << " / " << c.a;
  }
}

// Every pair of bytes, at every place of texts through two eight-byte words
// and a tail, against the byte-by-byte definition.
TEST(EqualFoldAsciiTest, EveryPairOfBytesAtEveryPlace) {
  // Works on int values 0..255, so bytes from 0x80 up are not negative and stay as they are.
  auto lower = [](int c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; };
  for (std::size_t len : {1u, 7u, 8u, 9u, 16u, 19u}) {
    // The texts differ in case at every place, so a match needs the other bytes folded as well as
    // the pair under test.
    std::string a(len, 'q'), b(len, 'Q');
    for (std::size_t at = 0; at < len; ++at) {
      for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
          a[at] = static_cast<char>(x);
          b[at] = static_cast<char>(y);
          ASSERT_EQ(EqualFoldAscii(a, b), lower(x) == lower(y))
              << "len " << len << " at " << at << " bytes " << x << " " << y;
        }
      }
      // Puts the filler back, so that only one place at a time holds the varying pair.
      a[at] = 'q';
      b[at] = 'Q';
    }
  }
}

TEST(IsTokenCharTest, ExactlyTheTokenSet) {
  const std::string_view token_specials = "!#$%&'*+-.^_`|~";
  // Covers bytes from 0x80 up too, which reach IsTokenChar as negative values where char is
  // signed.
  for (int i = 0; i < 256; ++i) {
    const char c = static_cast<char>(i);
    const bool want = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                      (i != 0 && token_specials.find(c) != std::string_view::npos);
    EXPECT_EQ(IsTokenChar(c), want) << i;
  }
}

TEST(HexDigitValueTest, Digits) {
  EXPECT_EQ(HexDigitValue('0'), 0);
  EXPECT_EQ(HexDigitValue('9'), 9);
  EXPECT_EQ(HexDigitValue('a'), 10);
  EXPECT_EQ(HexDigitValue('F'), 15);
  // These include the characters just outside each digit range: / and : around 0-9, @ and G around
  // A-F, ` and g around a-f.
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) EXPECT_EQ(HexDigitValue(c), -1) << c;
}

TEST(PercentDecodeTest, EscapesAndFailures) {
  struct Case {
    std::string_view in;
    bool plus_is_space;
    std::expected<std::string, std::size_t> want;
  };
  // The failing offset counts bytes of the input, not of the decoded text: in "ok%41%zz" the bad
  // "%" is at 5, though only the three characters "okA" were decoded before it.
  const Case cases[] = {
      {"", true, ""},
      {"a+b%20c", true, "a b c"},
      {"a+b%20c", false, "a+b c"},
      {"%2f%2F%00", false, std::string("//\0", 3)},
      {"caf%C3%A9", true, "caf\xc3\xa9"},
      {"%", true, std::unexpected(0)},
      {"ab%4", true, std::unexpected(2)},
      {"ok%41%zz", true, std::unexpected(5)},
      {"%g1", false, std::unexpected(0)},
      {"plain/segment", true, "plain/segment"},
      {"a+b", false, "a+b"},
      {"+", true, " "},
      {"x%", false, std::unexpected(1)},
  };
  for (const auto& c : cases) EXPECT_EQ(PercentDecode(c.in, c.plus_is_space), c.want) << c.in;
}

// The byte-by-byte definition of a run's end, for `Stops`.
template <char... Stops>
std::size_t ReferenceRunEnd(std::string_view s, std::size_t from) {
  while (from < s.size()) {
    const auto c = static_cast<unsigned char>(s[from]);
    // The fold compares the byte with each stop in turn. 0x7F passes as plain, unlike in
    // AppendEscaped.
    if (c < 0x20 || c >= 0x80 || ((c == static_cast<unsigned char>(Stops)) || ...)) break;
    ++from;
  }
  return from;
}

// Each implementation of the scan (the one this target uses, and the
// portable one that others use), for one set of stops.
template <char... Stops>
void CheckEveryStopAtEveryOffset(std::string_view stops) {
  using Scan = std::size_t (*)(std::string_view, std::size_t);
  std::vector<std::pair<const char*, Scan>> scans = {
      {"PlainRunEnd", &PlainRunEnd<Stops...>},
      {"portable", &internal::PlainRunEndPortable<Stops...>},
  };
#if defined(__SSE2__)
  scans.emplace_back("sse2", &internal::PlainRunEndSse2<Stops...>);
#endif
  std::string ends(stops);
  // These bytes end a run whatever the stops are. The length of 6 is needed because the second
  // byte is NUL, where a C string would end.
  ends += std::string("\n\0\x1f\x80\xc3\xff", 6);
  std::vector<std::size_t> lengths;
  // Lengths to 40 leave every possible remainder after none and one of SSE2's sixteen-byte blocks;
  // the longer ones lie around three and four blocks.
  for (std::size_t len = 0; len <= 40; ++len) lengths.push_back(len);
  for (std::size_t len : {47u, 48u, 49u, 63u, 64u, 65u}) lengths.push_back(len);
  for (auto [name, scan] : scans) {
    SCOPED_TRACE(name);
    for (std::size_t len : lengths) {
      // Plain bytes of every kind, the stops of other sets among them.
      std::string plain;
      // 37 and 0x60 have no common factor, so the bytes run through all 96 values from 0x20 to
      // 0x7F before one repeats: blank, E, j, / and so on.
      for (std::size_t k = 0; k < len; ++k) plain += static_cast<char>(0x20 + (k * 37) % 0x60);
      for (char& c : plain) {
        // A stop of this set left in the text would end the run early, so it becomes a letter that
        // is in no set.
        if (ends.find(c) != std::string::npos) c = 'a';
      }
      for (std::size_t from = 0; from <= len; ++from) {
        ASSERT_EQ(scan(plain, from), len) << "len " << len << " from " << from;
      }
      for (std::size_t at = 0; at < len; ++at) {
        for (char stop : ends) {
          std::string s = plain;
          s[at] = stop;
          // Starts beyond `at` are included: a stop behind the start must not count, and the run
          // then reaches the end.
          for (std::size_t from = 0; from <= len; ++from) {
            ASSERT_EQ(scan(s, from), ReferenceRunEnd<Stops...>(s, from))
                << "len " << len << " stop " << static_cast<int>(stop) << " at " << at << " from "
                << from;
          }
        }
      }
    }
  }
}

// Every byte that ends a run, at every place within and around the steps of
// each implementation, from each start, against the byte-by-byte definition.
TEST(PlainRunEnd, StopsAtTheFirstByteThatNeedsCare) {
  // The argument must list the same characters as the template: the filler is cleared of the
  // former, while the scan stops at the latter.
  CheckEveryStopAtEveryOffset<'"', '\\', '<', '>', '&'>("\"\\<>&");
  CheckEveryStopAtEveryOffset<'"', '\\'>("\"\\");
  CheckEveryStopAtEveryOffset<'"'>("\"");
  // Bytes just inside the range, and the stops of another set, pass.
  const std::string_view edges = " ~\x7f>&\\ !0123456789";
  // The text has 18 bytes, so it is longer than one sixteen-byte block and leaves a tail of two.
  EXPECT_EQ(PlainRunEnd<'"'>(edges, 0), edges.size());
  EXPECT_EQ(internal::PlainRunEndPortable<'"'>(edges, 0), edges.size());
  // Every byte value, alone and ending a long run.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const std::string alone(1, c);
    // 37 is two sixteen-byte blocks and five more, so the byte under test lies in the tail.
    const std::string after = std::string(37, '.') + c;
    // The extra parentheses keep the macro from splitting its arguments at the comma between the
    // template's stops.
    EXPECT_EQ((PlainRunEnd<'"', '\\'>(alone, 0)), (ReferenceRunEnd<'"', '\\'>(alone, 0))) << b;
    EXPECT_EQ((PlainRunEnd<'"', '\\'>(after, 0)), (ReferenceRunEnd<'"', '\\'>(after, 0))) << b;
  }
}

}  // namespace
}  // namespace brenvix::text
