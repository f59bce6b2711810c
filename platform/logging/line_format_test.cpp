/*
 * Checks the exact text that the line-format functions produce for escaped strings, times and
 * caller positions. The Append functions add to their output, so each case begins with a new or
 * cleared string. All times use explicit offsets, which keeps the results independent of the
 * machine's own zone.
 */
#include "platform/logging/line_format.h"

#include <gtest/gtest.h>

namespace brenvix::logging::format {
namespace {

using namespace std::chrono_literals;

std::string Quoted(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

TEST(LogEscaping, OnlyWhatTheLineFormatEscapes) {
  // The case with control bytes gives its length of 3, since a string_view made from the bare
  // literal would end at its leading NUL and be empty.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<a href='x'>&amp;</a>", R"("<a href='x'>&amp;</a>")"},  // no HTML escapes
      {"\x7f", "\"\x7f\""},
      {"\u2028\u2029", "\"\u2028\u2029\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"a\xffz", R"("a\ufffdz")"},
      {"\xc3", R"("\ufffd")"},                      // truncated sequence
      {"\xc0\xaf", R"("\ufffd\ufffd")"},            // overlong: each byte
      {"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(Quoted(in), want) << in;
}

// Plain bytes are skipped eight at a time: a byte to escape is found
// wherever it lies in or across those words, and plain text around it
// stays.
TEST(LogEscaping, FoundAtEveryOffset) {
  const std::pair<std::string_view, std::string_view> specials[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},  {"\n", R"(\n)"},
      {"\x01", R"(\u0001)"}, {"\x7f", "\x7f"}, {"\xc3\xa9", "\xc3\xa9"},
      {"\xff", R"(\ufffd)"}, {" ", " "},       {"~", "~"},
  };
  for (auto [special, written] : specials) {
    // With 19 plain bytes around it, the special starts at offsets 0 to 17: each place in the
    // first two eight-byte words, then two places into a third.
    for (std::size_t before = 0; before <= 17; ++before) {
      const std::string after(19 - before, 'z');
      const std::string in = std::string(before, 'a') + std::string(special) + after;
      const std::string want =
          "\"" + std::string(before, 'a') + std::string(written) + after + "\"";
      EXPECT_EQ(Quoted(in), want) << before;
    }
  }
}

TEST(LogTimes, WholeSecondsNanoAndZones) {
  const TimePoint t =
      TimePoint(std::chrono::seconds(1772619330)) + 500ms;  // 2026-03-04T10:15:30.5Z
  std::string s;
  AppendTime(s, t, 0s);
  EXPECT_EQ(s, "2026-03-04T10:15:30Z");
  s.clear();
  // Same second as the call before, other zone: AppendTime keeps its last text per thread, so this
  // fails if the kept text is matched by second alone.
  AppendTime(s, t, 1h);
  EXPECT_EQ(s, "2026-03-04T11:15:30+01:00");
  s.clear();
  AppendTime(s, t, -(5h + 30min));
  EXPECT_EQ(s, "2026-03-04T04:45:30-05:30");
  s.clear();
  // 500 ms + 1234 ns is 500001234 ns, which needs all nine digits.
  AppendTimeNano(s, t + 1234ns, 0s);
  EXPECT_EQ(s, "2026-03-04T10:15:30.500001234Z");
  s.clear();
  AppendTimeNano(s, TimePoint(std::chrono::seconds(1772619330)), 0s);
  EXPECT_EQ(s, "2026-03-04T10:15:30Z");
  s.clear();
  AppendTime(s, TimePoint(-1ns), 0s);  // before the epoch: floor, not truncation
  EXPECT_EQ(s, "1969-12-31T23:59:59Z");
  EXPECT_EQ(PlainTime(t, 0s), "2026-03-04 10:15:30.5 +0000 UTC");
}

TEST(LogCaller, LastDirectoryFileAndLine) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/work/main/token-issuer/logging/x.cpp", "logging/x.cpp:7"},
      {"a/b.cpp", "a/b.cpp:7"},
      {"b.cpp", "b.cpp:7"},
      {"/b.cpp", "/b.cpp:7"},
      {"", ":7"},
  };
  // Only the first path has two slashes and is cut after the last but one; "/b.cpp" has its single
  // slash at index 0 and stays whole.
  for (auto [file, want] : cases) {
    std::string s;
    AppendCaller(s, file, 7);
    EXPECT_EQ(s, want);
  }
}

}  // namespace
}  // namespace brenvix::logging::format
