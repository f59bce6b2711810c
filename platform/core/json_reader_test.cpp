/*
 * Exercises the JSON reader through its entry points: ParseDocument, which yields a Value tree
 * that keeps member order, duplicates and number text, and Parse and ParseOrdered, which yield
 * nlohmann trees. The tests feed in literal or generated texts, then look at the tree, at the text
 * Encode writes back, or at the error message with its byte offset. A parse result holds either a
 * value or an error, so tests check which one it is before they use it. The string tests slide
 * bytes and sequences through runs of many lengths, so that a result which depends on position
 * shows up. Nlohmann's own parser serves as the reference where the two readers should agree.
 */
#include "platform/core/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <nlohmann/json.hpp>

namespace brenvix::json {
namespace {

TEST(ParseDocument, KeepsOrderDuplicatesAndNumberKinds) {
  auto doc = ParseDocument(R"({"b":1,"a":-2,"b":3.0,"u":18446744073709551615,
                             "big":123456789012345678901234,"f":1e2,"s":"x\u00e9","n":null,
                             "t":true,"arr":[1,"two",[]]})");
  ASSERT_TRUE(doc) << doc.error().Message();
  const auto& ms = doc->Members();
  // The count includes the second "b": a repeated key stays a member of its own instead of
  // replacing the first.
  ASSERT_EQ(ms.size(), 10u);
  EXPECT_EQ(ms[0].key, "b");
  EXPECT_EQ(ms[1].key, "a");
  EXPECT_EQ(ms[2].key, "b");

  EXPECT_EQ(ms[0].value.kind(), Value::Kind::kInt);
  EXPECT_EQ(ms[1].value.AsInt(), -2);
  EXPECT_EQ(ms[2].value.kind(), Value::Kind::kDouble);  // 3.0 stays a float
  EXPECT_EQ(ms[2].value.NumberText(), "3.0");
  EXPECT_EQ(doc->Find("b")->AsDouble(), 3.0);  // the last duplicate
  EXPECT_EQ(doc->FindAll("b").size(), 2u);

  // 2^64-1 is above the int64 range, so the value takes the unsigned kind, and AsInt gives 0
  // rather than wrapping to -1.
  EXPECT_EQ(doc->Find("u")->kind(), Value::Kind::kUint);
  EXPECT_EQ(doc->Find("u")->AsUint(), 18446744073709551615u);
  EXPECT_EQ(doc->Find("u")->AsInt(), 0);  // does not fit
  // A 24-digit integer fits neither 64-bit kind and becomes a double, which cannot hold its digits
  // exactly; NumberText still has them as written.
  EXPECT_EQ(doc->Find("big")->kind(), Value::Kind::kDouble);
  EXPECT_EQ(doc->Find("big")->NumberText(), "123456789012345678901234");
  EXPECT_EQ(doc->Find("f")->NumberText(), "1e2");
  // The escape for U+00E9 is decoded into its two UTF-8 bytes, C3 A9.
  EXPECT_EQ(doc->Find("s")->AsString(), "x\xc3\xa9");
  EXPECT_TRUE(doc->Find("n")->IsNull());
  EXPECT_TRUE(doc->Find("t")->AsBool());
  EXPECT_EQ(doc->Find("arr")->Items().size(), 3u);
  EXPECT_EQ(doc->Find("missing"), nullptr);
  // Find gives a null pointer both for a missing key and for a value that has no keys, so a caller
  // tests one thing for both.
  EXPECT_EQ(doc->Find("arr")->Find("x"), nullptr);  // not an object
}

// An int64 has no negative zero, so for "-0" the sign has to survive beside the integer: AsInt
// gives 0, while NumberText and AsDouble still show the minus.
TEST(ParseDocument, NegativeZeroIsTheIntegerZeroWithItsSign) {
  auto doc = ParseDocument(R"([-0,0,-0.0])");
  ASSERT_TRUE(doc) << doc.error().Message();
  const auto& items = doc->Items();
  EXPECT_EQ(items[0].kind(), Value::Kind::kInt);
  EXPECT_EQ(items[0].AsInt(), 0);
  EXPECT_EQ(items[0].NumberText(), "-0");
  EXPECT_TRUE(std::signbit(items[0].AsDouble()));
  EXPECT_FALSE(std::signbit(items[1].AsDouble()));
  EXPECT_TRUE(std::signbit(items[2].AsDouble()));
  EXPECT_EQ(items[0], items[1]);  // the same integer
  // A zero made in code carries no such sign, unlike one read from "-0".
  EXPECT_FALSE(std::signbit(Value::Int(0).AsDouble()));
  EXPECT_EQ(ToNlohmann(items[0]), nlohmann::json(0));
}

// Numbers are written back with their source text, so 1.50 keeps its trailing zero and 2e10 its
// exponent. Strings are encoded anew, which is why the plain "<&>" of the input comes out escaped.
TEST(ParseDocument, EncodeRoundTripsLiterallyOrSorted) {
  const std::string text =
      R"({"z":[1.50,2e10,-0.0],"a":{"y":1,"x":"<&>"},"z":18446744073709551615})";
  auto doc = ParseDocument(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      Encode(*doc),
      R"({"z":[1.50,2e10,-0.0],"a":{"y":1,"x":"\u003c\u0026\u003e"},"z":18446744073709551615})");
  // Sorting reaches nested objects ("x" now precedes "y") and is stable: the two "z" members keep
  // their relative order.
  EXPECT_EQ(
      Encode(*doc, /*sort_keys=*/true),
      R"({"a":{"x":"\u003c\u0026\u003e","y":1},"z":[1.50,2e10,-0.0],"z":18446744073709551615})");
  // An nlohmann object holds one value per key, and the last duplicate wins: "z" is the number
  // here, and get would throw if it were the earlier array.
  EXPECT_EQ(ToNlohmann(*doc)["z"].get<std::uint64_t>(), 18446744073709551615u);
}

TEST(ParseDocument, RejectsBadInputWithoutThrowing) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "tru", "\"\xff\"", "{\"a\" 1}", "01"}) {
    auto doc = ParseDocument(bad);
    EXPECT_FALSE(doc) << bad;
    // EXPECT_FALSE lets the test go on after a failure, so this guard keeps error() from being
    // called on a result that holds a value.
    if (!doc) {
      EXPECT_FALSE(doc.error().Message().empty());
    }
  }
}

// The limit is inclusive: with max_depth 5, five open brackets pass and the sixth is refused. This
// message names the limit and has no byte offset.
TEST(ParseDocument, NestingLimit) {
  const std::string ok = std::string(5, '[') + std::string(5, ']');
  EXPECT_TRUE(ParseDocument(ok, {.max_depth = 5}));
  const std::string deep = std::string(6, '[') + std::string(6, ']');
  auto doc = ParseDocument(deep, {.max_depth = 5});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "json: nesting exceeds 5 levels");
  // With the default options, very deep input must come back as an ordinary error; unlimited
  // recursion per bracket could exhaust the stack.
  const std::string hostile(100000, '[');
  EXPECT_FALSE(ParseDocument(hostile));
}

TEST(ParseDocument, EachParseStartsAfresh) {
  // A thread reuses its buffers for open containers: nothing a failed parse
  // left open, or a large one grew, shows in the next document.
  for (const char* broken : {R"({"a":[1,{"b":2,"c":[3)", R"([{"x":1},{"y":)", R"({"k":{"k":)"}) {
    // The broken texts stop inside nested arrays and objects, some right after a key. A container
    // or key left in a reused buffer would then show up in the exact encoding of the next
    // document.
    EXPECT_FALSE(ParseDocument(broken)) << broken;
    auto doc = ParseDocument(R"({"z":[{"y":[]}],"w":0})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(Encode(*doc), R"({"z":[{"y":[]}],"w":0})");
  }
  std::string large = "[";
  // Doubled braces are literal to fmt, and the first argument puts a comma before each element but
  // the first: [{"k0":[0]},{"k1":[1]} and so on up to k4999.
  for (int i = 0; i < 5000; ++i) large += fmt::format(R"({}{{"k{}":[{}]}})", i ? "," : "", i, i);
  large += "]";
  auto big = ParseDocument(large);
  ASSERT_TRUE(big);
  EXPECT_EQ(Encode(*big), large);
  // Parsed right after the large document on the same thread, so it runs with whatever buffers
  // that one grew.
  auto small = ParseDocument(R"({"a":{"b":[1,2]},"c":3})");
  ASSERT_TRUE(small);
  EXPECT_EQ(Encode(*small), R"({"a":{"b":[1,2]},"c":3})");
}

// nlohmann::json stores an object in key order, so "a" comes first; ordered_json keeps the order
// of the text, so "b" does.
TEST(Parse, NlohmannFormsAndErrors) {
  auto sorted = Parse(R"({"b":1,"a":2})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->begin().key(), "a");
  auto ordered = ParseOrdered(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->begin().key(), "b");

  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad);
  // The prefix that nlohmann puts on its exception texts must not reach callers.
  EXPECT_EQ(bad.error().Message().find("[json.exception"), std::string::npos);
  EXPECT_FALSE(Parse(std::string(3000, '[')));
  // max_depth counts containers, not scalars: "[[1]]" has two levels and fails a limit of 1, while
  // "[1]" passes it.
  EXPECT_FALSE(ParseOrdered("[[1]]", {.max_depth = 1}));
  EXPECT_TRUE(ParseOrdered("[1]", {.max_depth = 1}));
}

// What each kind of bad text is told, and where: the messages and byte
// offsets callers show are part of the reader's behaviour.
TEST(Read, ErrorMessagesAndOffsets) {
  using namespace std::string_literals;
  // The expected message leaves out the "json: " prefix, which the loop below adds.
  struct Case {
    std::string text;
    std::string message;
  };
  // Offsets are zero-based and count bytes of the whole text. A byte order mark is skipped only at
  // the very start, where it still counts: alone it gives byte 3, after a space it is itself the
  // unexpected character. Input that ends too early is mostly reported at its length, but a bad
  // literal at its first byte. A lone high surrogate followed by another escape is reported past
  // both: one quote plus two six-byte escapes gives byte 13. Texts with a NUL need the s suffix,
  // since a plain literal would be cut there.
  const Case cases[] = {
      {"", "unexpected end of input; expected a value at byte 0"},
      {" ", "unexpected end of input; expected a value at byte 1"},
      {"\xEF\xBB\xBF", "unexpected end of input; expected a value at byte 3"},
      {"{", "unexpected end of input; expected an object key at byte 1"},
      {"[", "unexpected end of input; expected a value at byte 1"},
      {"[1,", "unexpected end of input; expected a value at byte 3"},
      {R"({"a":)", "unexpected end of input; expected a value at byte 5"},
      {R"({"a":1)", "unexpected end of input at byte 6"},
      {"[1", "unexpected end of input at byte 2"},
      {"[1,]", "unexpected character; expected a value at byte 3"},
      {R"(["a",])", "unexpected character; expected a value at byte 5"},
      {"[,1]", "unexpected character; expected a value at byte 1"},
      {".5", "unexpected character; expected a value at byte 0"},
      {"+1", "unexpected character; expected a value at byte 0"},
      {"]", "unexpected character; expected a value at byte 0"},
      {"\0"s, "unexpected character; expected a value at byte 0"},
      {" \xEF\xBB\xBF\x31", "unexpected character; expected a value at byte 1"},
      {R"({"a":1,})", "expected an object key at byte 7"},
      {"{1:2}", "expected an object key at byte 1"},
      {"{,}", "expected an object key at byte 1"},
      {"[1 2]", "expected ',' or ']' at byte 3"},
      {R"({"a":1 "b":2})", "expected ',' or '}' at byte 7"},
      {R"({"a" 1})", "expected ':' after an object key at byte 5"},
      {R"({"a"})", "expected ':' after an object key at byte 4"},
      {R"({"a")", "expected ':' after an object key at byte 4"},
      {"01", "unexpected content after the value at byte 1"},
      {"falsey", "unexpected content after the value at byte 5"},
      {"1 2", "unexpected content after the value at byte 2"},
      {R"({"k":"v"}})", "unexpected content after the value at byte 9"},
      {"1.", "invalid number; expected a digit after '.' at byte 2"},
      {"[1.e5]", "invalid number; expected a digit after '.' at byte 3"},
      {"-", "invalid number; expected a digit at byte 1"},
      {"--1", "invalid number; expected a digit at byte 1"},
      {"[-]", "invalid number; expected a digit at byte 2"},
      {"1e", "invalid number; expected a digit in the exponent at byte 2"},
      {"1e+", "invalid number; expected a digit in the exponent at byte 3"},
      {"1e400", "number out of the range of a double at byte 5"},
      {"-1e400", "number out of the range of a double at byte 6"},
      {"tru", "invalid literal at byte 0"},
      {"[nulL]", "invalid literal at byte 1"},
      {"[[[", "nesting exceeds 2 levels"},
      {R"("abc)", "unterminated string at byte 4"},
      {R"({"a)", "unterminated string at byte 3"},
      {R"("\)", "unterminated string at byte 2"},
      {"\"\x01\"", "control character in a string; it must be escaped at byte 1"},
      {"\"a\0b\""s, "control character in a string; it must be escaped at byte 2"},
      {R"("\x")", "invalid escape in a string at byte 2"},
      {R"({"a\q":1})", "invalid escape in a string at byte 4"},
      {R"("\u)", R"(incomplete \u escape at byte 3)"},
      {R"("\u12")", R"(incomplete \u escape at byte 3)"},
      {R"("\ud800\u)", R"(incomplete \u escape at byte 9)"},
      {R"("\u12G4")", R"(\u must be followed by four hexadecimal digits at byte 3)"},
      {R"("\ud800")", "high surrogate without a low one at byte 7"},
      {R"("\ud800x")", "high surrogate without a low one at byte 7"},
      {R"("\ud800\)", "high surrogate without a low one at byte 7"},
      {R"("\ud800\u0041")", "high surrogate without a low one at byte 13"},
      {R"("\ud800\udbff")", "high surrogate without a low one at byte 13"},
      {R"("\udc00")", "low surrogate without a high one at byte 7"},
      {"\"\xc0\x80\"", "invalid UTF-8 in a string at byte 1"},
      {"\"\xc2\"", "invalid UTF-8 in a string at byte 1"},
      {"\"\xed\xa0\x80\"", "invalid UTF-8 in a string at byte 1"},
      {"[\"\xf0\x9f\x98\"]", "invalid UTF-8 in a string at byte 2"},
      {"\"\xe2\x82\xac\xff\"", "invalid UTF-8 in a string at byte 4"},
      {"{\"a\xff\":1}", "invalid UTF-8 in a string at byte 3"},
  };
  for (const Case& c : cases) {
    // The limit of 2 is what the "[[[" case expects in its message; the other cases nest no deeper
    // than that.
    auto doc = ParseDocument(c.text, {.max_depth = 2});
    ASSERT_FALSE(doc) << c.text;
    EXPECT_EQ(doc.error().Message(), "json: " + c.message) << c.text;
    // Parse must give the same message and offset as ParseDocument, whichever kind of tree is
    // being built.
    auto tree = Parse(c.text, {.max_depth = 2});
    ASSERT_FALSE(tree) << c.text;
    EXPECT_EQ(tree.error().Message(), "json: " + c.message) << c.text;
  }
}

// A string (as a value and as a key) with each byte at each offset of plain
// runs through several 16-byte blocks: accepted, and read back, exactly
// when the grammar allows; refused with the message and offset of the byte
// that ends it otherwise.
TEST(Read, StringsWithEveryByteAtEveryOffset) {
  std::vector<std::size_t> lengths;
  // One byte is inserted into each run, so these lengths give strings of 1 to 34 bytes, which
  // cross the edges of two 16-byte blocks; 47 and 48 give 48 and 49, at the edge of a third.
  for (std::size_t len = 0; len <= 33; ++len) lengths.push_back(len);
  for (std::size_t len : {47u, 48u}) lengths.push_back(len);
  for (std::size_t len : lengths) {
    // The upper bound is included: at == len puts the byte right before the closing quote.
    for (std::size_t at = 0; at <= len; ++at) {
      for (int b = 0; b < 256; ++b) {
        const char c = static_cast<char>(b);
        std::string inner(len, 'x');
        inner.insert(at, 1, c);
        const std::string text = "\"" + inner + "\"";
        // The opening quote takes byte 0, so a byte inserted at 3 stands at byte 4 of the text.
        const std::size_t offset = 1 + at;  // of the byte in `text`
        std::string want;
        if (c == '"') {
          // The inserted quote closes the string early, and what follows it is extra content. For
          // len 0 the text is three quotes, and the third, at byte 2, is the one reported.
          want = "unexpected content after the value at byte " + std::to_string(offset + 1);
        } else if (c == '\\') {
          // As the last byte, the backslash escapes the closing quote and the string runs off the
          // end of the text. Elsewhere it forms \x, which is no JSON escape, and the error points
          // at the x.
          want = at == len ? "unterminated string at byte " + std::to_string(text.size())
                           : "invalid escape in a string at byte " + std::to_string(offset + 1);
        } else if (b < 0x20) {
          want =
              "control character in a string; it must be escaped at byte " + std::to_string(offset);
        } else if (b >= 0x80) {
          // The next byte is an 'x' or the closing quote, never a continuation byte, so a single
          // byte from 0x80 up cannot be valid UTF-8 here.
          want = "invalid UTF-8 in a string at byte " + std::to_string(offset);
        }
        auto doc = ParseDocument(text);
        // No message is expected for 0x20 to 0x7F apart from the quote and the backslash; DEL is
        // in that range and needs no escape in JSON.
        if (want.empty()) {
          ASSERT_TRUE(doc) << text;
          ASSERT_EQ(doc->AsString(), inner) << text;
        } else {
          ASSERT_FALSE(doc) << text;
          ASSERT_EQ(doc.error().Message(), "json: " + want) << text;
        }
        if (c != '"' && c != '\\') {
          // As a key the text must be accepted exactly when it was as a value. Messages are not
          // compared here, as the leading brace moves the offsets by one.
          auto keyed = ParseDocument("{" + text + ":1}");
          ASSERT_EQ(keyed.has_value(), want.empty()) << text;
          if (keyed) {
            ASSERT_EQ(keyed->Members()[0].key, inner);
          }
        }
      }
    }
  }
}

// Multi-byte characters and escapes at every offset of plain runs: read as
// nlohmann reads them, refused with the offset of the first bad byte.
TEST(Read, SequencesAndEscapesAtEveryOffset) {
  // A piece is raw text as it stands between the quotes, value is what it must be read as.
  struct Case {
    std::string piece;
    std::string value;  // empty: refused
    std::size_t bad;    // offset of the refused byte within the piece
  };
  // The refused pieces cover a second character cut short after a good one (bad is 2, past the
  // good C3 A9), an overlong form, an encoded surrogate, U+110000 just above the Unicode range, a
  // truncated sequence and a lone continuation byte. The escape for U+0000 expects a string of one
  // NUL byte, which is not empty and so does not count as refused.
  const Case cases[] = {
      {"\xC3\xA9", "\xC3\xA9", 0},
      {"\xE2\x82\xAC", "\xE2\x82\xAC", 0},
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80", 0},
      {"\xE2\x80\xA8", "\xE2\x80\xA8", 0},
      {"\xEF\xBB\xBF", "\xEF\xBB\xBF", 0},
      {"\xC3\xA9\xC3", "", 2},
      {"\xC0\xAF", "", 0},
      {"\xED\xA0\x80", "", 0},
      {"\xF4\x90\x80\x80", "", 0},
      {"\xE2\x82", "", 0},
      {"\x80", "", 0},
      {R"(\n)", "\n", 0},
      {R"(\/)", "/", 0},
      {R"(\")", "\"", 0},
      {R"(\\)", "\\", 0},
      {R"(\u00e9)", "\xC3\xA9", 0},
      {R"(\u0000)", std::string(1, '\0'), 0},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80", 0},
      {R"(\u2028)", "\xE2\x80\xA8", 0},
  };
  // The lengths gather around 16 and 32, so that pieces of several bytes start before, on and
  // after a block edge.
  for (std::size_t len : {0u, 1u, 7u, 14u, 15u, 16u, 17u, 30u, 31u, 32u, 33u}) {
    for (std::size_t at = 0; at <= len; ++at) {
      for (const Case& c : cases) {
        std::string inner(len, 'x');
        inner.insert(at, c.piece);
        const std::string text = "[\"" + inner + "\"]";
        auto doc = ParseDocument(text);
        if (c.value.empty()) {
          ASSERT_FALSE(doc) << text;
          // The 2 stands for the opening bracket and quote: with at 3 and bad 2, the error is at
          // byte 7.
          ASSERT_EQ(doc.error().Message(),
                    "json: invalid UTF-8 in a string at byte " + std::to_string(2 + at + c.bad))
              << text;
          continue;
        }
        ASSERT_TRUE(doc) << text;
        // The expected string is built like the input, with the decoded value in place of the
        // piece; a multi-byte escape thus shrinks to its character without disturbing the run
        // around it.
        std::string want(len, 'x');
        want.insert(at, c.value);
        ASSERT_EQ(doc->Items()[0].AsString(), want) << text;
        // Nlohmann must read the same text to the same string, which also checks the expectations
        // in the table.
        ASSERT_EQ(nlohmann::json::parse(text)[0].get<std::string>(), want) << text;
      }
    }
  }
}

// A value holds only the part its kind uses: copies, moves and assignments
// between every pair of kinds keep each whole and free nothing twice, also
// when the source lies inside the value it replaces.
TEST(Value, CopiesMovesAndAssignmentsAcrossKinds) {
  auto doc = ParseDocument(
      R"({"n":null,"b":true,"i":-7,"u":18446744073709551615,"d":1.50,"s":"a long string past the inline buffer",)"
      R"("a":[1,"two",{"x":[3]}],"o":{"k":"v","k2":[null]}})");
  ASSERT_TRUE(doc);
  // One value of each kind, plus the whole document, gives nine values and 81 ordered pairs,
  // including each value with itself.
  std::vector<Value> all;
  for (const Member& m : doc->Members()) all.push_back(m.value);
  all.push_back(*doc);
  for (const Value& from : all) {
    for (const Value& to : all) {
      Value copy = to;
      // The copy already holds a value of the other kind, so the assignment has to give up that
      // storage before taking on the new one. The source must stay unchanged, as it is compared
      // right after.
      copy = from;
      EXPECT_EQ(copy, from);
      EXPECT_EQ(Encode(copy), Encode(from));
      Value moved_into = to;
      // The move takes from a copy, so that the original is still there to compare with.
      Value source = from;
      moved_into = std::move(source);
      EXPECT_EQ(moved_into, from);
      Value constructed(std::move(moved_into));
      EXPECT_EQ(constructed, from);
    }
  }
  // Self-assignment, and assignment from a part of the value itself.
  Value self = *doc;
  // The const reference names the same object, so the next line is a copy assignment of the value
  // to itself.
  const Value& same = self;
  self = same;
  EXPECT_EQ(self, *doc);
  self = std::move(self);
  EXPECT_EQ(self, *doc);
  Value tree = *doc;
  // The source is owned by the value being replaced. Assignment must secure it before releasing
  // the old contents, or it would read freed memory.
  tree = *tree.Find("o");
  EXPECT_EQ(Encode(tree), R"({"k":"v","k2":[null]})");
  // Find returns a pointer to const, and moving from a const value would pick the copy assignment;
  // the cast makes this a real move. It is allowed because tree itself is not const. The value
  // goes from the object to [null], then to its null element.
  tree = std::move(const_cast<Value&>(*tree.Find("k2")));
  EXPECT_EQ(Encode(tree), "[null]");
  tree = std::move(const_cast<Value&>(tree.Items()[0]));
  EXPECT_TRUE(tree.IsNull());

  // Accessors of another kind give their zero values.
  const Value& s = *doc->Find("s");
  EXPECT_TRUE(s.Items().empty());
  EXPECT_TRUE(s.Members().empty());
  EXPECT_EQ(s.NumberText(), "");
  EXPECT_EQ(doc->Find("a")->AsString(), "");
  // Integers have a decimal text whether they were parsed or made in code. A double has one only
  // if it was read from text, so Value::Double(0.25) gives an empty one.
  EXPECT_EQ(doc->Find("i")->NumberText(), "-7");
  EXPECT_EQ(doc->Find("u")->NumberText(), "18446744073709551615");
  EXPECT_EQ(doc->Find("d")->NumberText(), "1.50");
  EXPECT_EQ(Value::Int(INT64_MIN).NumberText(), "-9223372036854775808");
  EXPECT_EQ(Value::Uint(0).NumberText(), "0");
  EXPECT_EQ(Value::Double(0.25).NumberText(), "");
  // Equality takes the kind into account: signed 1, unsigned 1 and the string "1" all differ.
  EXPECT_NE(Value::Int(1), Value::Uint(1));
  EXPECT_NE(Value::String("1"), Value::Int(1));
  EXPECT_EQ(Value(), Value());
}

// Keys and strings with escapes are built in the reader's own buffers: a
// key's text stays right while a string value with escapes is read after
// it, and each member keeps its own.
TEST(ParseDocument, EscapedKeysAndStringsKeepTheirOwnText) {
  // The first member has escapes in both key and value: if the value were built over the key's
  // text before the key was stored, the key would come out wrong.
  auto doc = ParseDocument(R"({"k\u00e9y":"v\u00e4l\n","k\"2":{"in\\ner":"x\ty"},"k3":["\u0041",)"
                           R"({"\/":"\/"}],"plain":"p"})");
  ASSERT_TRUE(doc) << doc.error().Message();
  EXPECT_EQ(Encode(*doc),
            "{\"k\xC3\xA9y\":\"v\xC3\xA4l\\n\",\"k\\\"2\":{\"in\\\\ner\":\"x\\ty\"},"
            "\"k3\":[\"A\",{\"/\":\"/\"}],\"plain\":\"p\"}");
}

// Same value and the same number kinds (unsigned, signed, float) throughout.
bool SameTree(const nlohmann::json& a, const nlohmann::json& b) {
  // Types are compared first because nlohmann's == converts between number types: an integer 1 and
  // a float 1.0 would pass as equal.
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
    // Walking both objects in step is valid because their sizes match and nlohmann::json iterates
    // in key order; only ia needs an end check.
    for (auto ia = a.begin(), ib = b.begin(); ia != a.end(); ++ia, ++ib) {
      if (ia.key() != ib.key() || !SameTree(*ia, *ib)) return false;
    }
    return true;
  }
  if (a.is_array()) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      if (!SameTree(a[i], b[i])) return false;
    }
    return true;
  }
  return a == b;
}

// nlohmann's own reader is the oracle: what it accepts, and the tree it
// builds, including the texts at the edges of the grammar, of UTF-8 and of
// the number ranges.
TEST(Parse, AgreesWithNlohmannOnWhatIsJson) {
  using namespace std::string_literals;
  // The comment inside the list only groups the texts: the expected outcome comes from nlohmann at
  // run time. 1e400, for one, stands in the upper part although it is out of the range of a
  // double. The integers around 2^63 and 2^64 sit where the number kind changes from signed to
  // unsigned to float.
  const std::string cases[] = {
      "{}",
      "[]",
      " \t\r\n[ 1 , 2 ]\n",
      "0",
      "-0",
      "-0.0",
      "1.5e3",
      "1E+2",
      "2e-3",
      "1e400",
      "-1e400",
      "1e-400",
      "18446744073709551615",
      "18446744073709551616",
      "9223372036854775807",
      "9223372036854775808",
      "-9223372036854775808",
      "-9223372036854775809",
      "true",
      "null",
      R"("\u00e9\ud83d\ude00\/\b\f\n\r\t\"\\")",
      R"({"a":1,"a":[2,{"b":null}],"c":"d"})",
      "\xEF\xBB\xBF{\"bom\":1}",
      "\xEF\xBB{}",
      "\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"",
      // rejected
      "",
      " ",
      "{",
      "[",
      "[1,]",
      "{\"a\":1,}",
      "[1 2]",
      "{\"a\" 1}",
      "{1:2}",
      "{\"a\"}",
      "01",
      "1.",
      ".5",
      "+1",
      "-",
      "--1",
      "1e",
      "1e+",
      "tru",
      "nul",
      "falsey",
      "[1]x",
      "1 2",
      "\"abc",
      "\"\x01\"",
      "\"a\0b\""s,
      "\"\\x\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\ud800\"",
      "\"\\udc00\"",
      "\"\\ud800\\u0041\"",
      "\"\\ud800x\"",
      "\"\xc0\x80\"",
      "\"\xc2\"",
      "\"\xed\xa0\x80\"",
      "\"\xf4\x90\x80\x80\"",
      "\"\xe0\x80\xaf\"",
      "\"\xe2\x82\"",
      "\"\xf5\x80\x80\x80\"",
      "\"\xff\"",
      "\"\x80\"",
      "[\"a\",]",
      "{,}",
      "[,1]",
      "\x00"s,
      "{\"a\":1 \"b\":2}",
      "[\"\\u0000\"]",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    // accept reports validity as a bool and does not throw on bad input, so it can be asked about
    // each text.
    const bool accepted = nlohmann::json::accept(text);
    auto tree = Parse(text);
    EXPECT_EQ(tree.has_value(), accepted);
    EXPECT_EQ(ParseOrdered(text).has_value(), accepted);
    EXPECT_EQ(ParseDocument(text).has_value(), accepted);
    // parse throws on bad input, hence the check of accepted; tree is tested too because a failed
    // EXPECT_EQ above does not stop the loop.
    if (accepted && tree) {
      EXPECT_TRUE(SameTree(*tree, nlohmann::json::parse(text)));
    }
    if (!tree) {
      EXPECT_NE(tree.error().Message(), "");
    }
  }
  // Where the two part: nlohmann stops reading at a NUL byte; here the whole
  // text must be JSON.
  EXPECT_TRUE(nlohmann::json::accept("[1]\x00junk"s));
  // The suffix keeps the bytes after the NUL in the string; the \x00 escape ends before the j,
  // which is not a hexadecimal digit.
  EXPECT_FALSE(Parse("[1]\x00junk"s));
  EXPECT_FALSE(ParseDocument("[1]\x00junk"s));
}

}  // namespace
}  // namespace brenvix::json
