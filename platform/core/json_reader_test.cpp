#include "platform/core/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace brenvix::json {
namespace {

TEST(ParseDocument, KeepsOrderDuplicatesAndNumberKinds) {
  auto doc = ParseDocument(R"({"b":1,"a":-2,"b":3.0,"u":18446744073709551615,
                             "big":123456789012345678901234,"f":1e2,"s":"x\u00e9","n":null,
                             "t":true,"arr":[1,"two",[]]})");
  ASSERT_TRUE(doc) << doc.error().Message();
  const auto& ms = doc->Members();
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

  EXPECT_EQ(doc->Find("u")->kind(), Value::Kind::kUint);
  EXPECT_EQ(doc->Find("u")->AsUint(), 18446744073709551615u);
  EXPECT_EQ(doc->Find("u")->AsInt(), 0);  // does not fit
  EXPECT_EQ(doc->Find("big")->kind(), Value::Kind::kDouble);
  EXPECT_EQ(doc->Find("big")->NumberText(), "123456789012345678901234");
  EXPECT_EQ(doc->Find("f")->NumberText(), "1e2");
  EXPECT_EQ(doc->Find("s")->AsString(), "x\xc3\xa9");
  EXPECT_TRUE(doc->Find("n")->IsNull());
  EXPECT_TRUE(doc->Find("t")->AsBool());
  EXPECT_EQ(doc->Find("arr")->Items().size(), 3u);
  EXPECT_EQ(doc->Find("missing"), nullptr);
  EXPECT_EQ(doc->Find("arr")->Find("x"), nullptr);  // not an object
}

TEST(ParseDocument, EncodeRoundTripsLiterallyOrSorted) {
  const std::string text =
      R"({"z":[1.50,2e10,-0.0],"a":{"y":1,"x":"<&>"},"z":18446744073709551615})";
  auto doc = ParseDocument(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(
      Encode(*doc),
      R"({"z":[1.50,2e10,-0.0],"a":{"y":1,"x":"\u003c\u0026\u003e"},"z":18446744073709551615})");
  EXPECT_EQ(
      Encode(*doc, /*sort_keys=*/true),
      R"({"a":{"x":"\u003c\u0026\u003e","y":1},"z":[1.50,2e10,-0.0],"z":18446744073709551615})");
  EXPECT_EQ(ToNlohmann(*doc)["z"].get<std::uint64_t>(), 18446744073709551615u);
}

TEST(ParseDocument, RejectsBadInputWithoutThrowing) {
  for (const char* bad : {"", "{", "[1,]", "{\"a\":1} x", "tru", "\"\xff\"", "{\"a\" 1}", "01"}) {
    auto doc = ParseDocument(bad);
    EXPECT_FALSE(doc) << bad;
    if (!doc) {
      EXPECT_FALSE(doc.error().Message().empty());
    }
  }
}

TEST(ParseDocument, NestingLimit) {
  const std::string ok = std::string(5, '[') + std::string(5, ']');
  EXPECT_TRUE(ParseDocument(ok, {.max_depth = 5}));
  const std::string deep = std::string(6, '[') + std::string(6, ']');
  auto doc = ParseDocument(deep, {.max_depth = 5});
  ASSERT_FALSE(doc);
  EXPECT_EQ(doc.error().Message(), "json: nesting exceeds 5 levels");
  const std::string hostile(100000, '[');
  EXPECT_FALSE(ParseDocument(hostile));
}

TEST(ParseDocument, EachParseStartsAfresh) {
  // A thread reuses its buffers for open containers: nothing a failed parse
  // left open, or a large one grew, shows in the next document.
  for (const char* broken : {R"({"a":[1,{"b":2,"c":[3)", R"([{"x":1},{"y":)", R"({"k":{"k":)"}) {
    EXPECT_FALSE(ParseDocument(broken)) << broken;
    auto doc = ParseDocument(R"({"z":[{"y":[]}],"w":0})");
    ASSERT_TRUE(doc);
    EXPECT_EQ(Encode(*doc), R"({"z":[{"y":[]}],"w":0})");
  }
  std::string large = "[";
  for (int i = 0; i < 5000; ++i) large += fmt::format(R"({}{{"k{}":[{}]}})", i ? "," : "", i, i);
  large += "]";
  auto big = ParseDocument(large);
  ASSERT_TRUE(big);
  EXPECT_EQ(Encode(*big), large);
  auto small = ParseDocument(R"({"a":{"b":[1,2]},"c":3})");
  ASSERT_TRUE(small);
  EXPECT_EQ(Encode(*small), R"({"a":{"b":[1,2]},"c":3})");
}

TEST(Parse, NlohmannFormsAndErrors) {
  auto sorted = Parse(R"({"b":1,"a":2})");
  ASSERT_TRUE(sorted);
  EXPECT_EQ(sorted->begin().key(), "a");
  auto ordered = ParseOrdered(R"({"b":1,"a":2})");
  ASSERT_TRUE(ordered);
  EXPECT_EQ(ordered->begin().key(), "b");

  auto bad = Parse("{\"a\":");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message().find("[json.exception"), std::string::npos);
  EXPECT_FALSE(Parse(std::string(3000, '[')));
  EXPECT_FALSE(ParseOrdered("[[1]]", {.max_depth = 1}));
  EXPECT_TRUE(ParseOrdered("[1]", {.max_depth = 1}));
}

// Same value and the same number kinds (unsigned, signed, float) throughout.
bool SameTree(const nlohmann::json& a, const nlohmann::json& b) {
  if (a.type() != b.type()) return false;
  if (a.is_object()) {
    if (a.size() != b.size()) return false;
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
    const bool accepted = nlohmann::json::accept(text);
    auto tree = Parse(text);
    EXPECT_EQ(tree.has_value(), accepted);
    EXPECT_EQ(ParseOrdered(text).has_value(), accepted);
    EXPECT_EQ(ParseDocument(text).has_value(), accepted);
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
  EXPECT_FALSE(Parse("[1]\x00junk"s));
  EXPECT_FALSE(ParseDocument("[1]\x00junk"s));
}

}  // namespace
}  // namespace brenvix::json
