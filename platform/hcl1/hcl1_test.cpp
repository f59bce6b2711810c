/*
 * Pins down what Parse gives for small documents written in place: the decoded values and their
 * types, the places named in errors, the report of replaced keys, and the refusal of malformed or
 * very deep input. Each case runs the whole path, from the choice between JSON and HCL to the
 * decoder, and checks the map, the error text or the refusal alone. The cases share no state.
 */
#include "platform/hcl1/hcl1.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace brenvix::hcl1 {
namespace {

// A block decodes to a list of maps even when it is written once, so the nested lookups below go
// through maps[0].
TEST(Hcl1Test, BlocksBecomeListsOfMaps) {
  auto m = Parse("server { port = 20000 }\ncache { api_key_hash { max_items = 10 } }\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->at("server"), Value(MapList{{Map{{"port", Value(std::int64_t{20000})}}}}));
  const auto& cache = std::get<MapList>(m->at("cache").get());
  ASSERT_EQ(cache.maps.size(), 1u);
  const auto& akh = std::get<MapList>(cache.maps[0].at("api_key_hash").get());
  EXPECT_EQ(akh.maps[0].at("max_items"), Value(std::int64_t{10}));
}

// 0x1F is 31, 010 is octal 8 and 1.5e3 stays a float. The closing "EOF" is indented by four
// spaces, which "<<-" takes off each line: "one" loses all of its indentation and "two", written
// with six, keeps two.
TEST(Hcl1Test, ValueTypes) {
  auto m = Parse(
      "s = \"a\\tb ${x}\"\ni = 0x1F\no = 010\nf = 1.5e3\nb = true\nl = [1, \"x\", [2]]\n"
      "h = <<-EOF\n    one\n      two\n    EOF\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->at("s"), Value(std::string("a\tb ${x}")));
  EXPECT_EQ(m->at("i"), Value(std::int64_t{31}));
  EXPECT_EQ(m->at("o"), Value(std::int64_t{8}));
  EXPECT_EQ(m->at("f"), Value(1500.0));
  EXPECT_EQ(m->at("b"), Value(true));
  EXPECT_EQ(m->at("l"), Value(List{Value(std::int64_t{1}), Value(std::string("x")),
                                   Value(List{Value(std::int64_t{2})})}));
  EXPECT_EQ(m->at("h"), Value(std::string("one\n  two\n")));
}

TEST(Hcl1Test, ErrorsCarryLineAndColumn) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"a = 1\nb = \"open\n", "At 2:"},
      {"a {\n  b = 1\n", "At 3:"},
      {"a = [1 2]", "At 1:8:"},
      {"x = 1\n\n  y", "At 3:"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_TRUE(m.error().Message().starts_with(c.want)) << c.text << " -> " << m.error().Message();
  }
}

// A key written again in one object: texts, numbers and booleans take the
// later value and the earlier one is reported with both places; lists and
// blocks append, keeping both, and are not reported.
TEST(Hcl1Test, ValuesReplacedByARepeatedKeyAreReported) {
  struct Case {
    const char* text;
    // Each report as "path@line:column>line:column", the path dotted.
    std::vector<std::string> replaced;
  };
  // A third "s" is again reported against the first place, 1:1, not against the second.
  // "server.port" is a single name with a point in it, so it does not meet the "port" inside the
  // block. Labels count as keys of the path, as in "c.inner.n".
  const Case cases[] = {
      {"a = 1\na = 2\n", {"a@1:1>2:1"}},
      {"server { port = 1  port = 2 }", {"server.port@1:10>1:20"}},
      {"s = \"x\"\ns = \"y\"\ns = \"z\"\n", {"s@1:1>2:1", "s@1:1>3:1"}},
      {"b = true\nb = 0\n", {"b@1:1>2:1"}},
      {"server.port = 1\nserver { port = 2 }\n", {}},  // two names
      {"Port = 1\nport = 2\n", {}},                    // two names
      {"l = [1]\nl = [2]\n", {}},
      {"b { x = 1 }\nb { x = 2 }\n", {}},
      {"c \"inner\" {\n  n = 1\n  n = 2\n}\n", {"c.inner.n@2:3>3:3"}},
      {"{\"server\": {\"port\": 1, \"port\": 2}}", {"server.port@1:13>1:24"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<Replaced> replaced;
    auto m = Parse(c.text, &replaced);
    ASSERT_TRUE(m) << m.error().Message();
    std::vector<std::string> got;
    for (const Replaced& r : replaced) {
      std::string path;
      for (const std::string& k : r.path) path += (path.empty() ? "" : ".") + k;
      got.push_back(fmt::format("{}@{}:{}>{}:{}", path, r.first.line, r.first.column, r.second.line,
                                r.second.column));
    }
    EXPECT_EQ(got, c.replaced);
    // The report changes nothing of what is decoded.
    EXPECT_EQ(*m, *Parse(c.text));
  }
  auto lists = Parse("l = [1]\nl = [2]\n");
  ASSERT_TRUE(lists);
  EXPECT_EQ(lists->at("l"), Value(List{Value(std::int64_t{1}), Value(std::int64_t{2})}));
}

// The lexer must pass over comments in a loop; one nested call for each of these 200,000 would
// risk running out of stack.
TEST(Hcl1Test, ManyCommentsInARow) {
  std::string text;
  for (int i = 0; i < 200000; ++i) text += "# comment\n";
  text += "a = 1\n";
  auto m = Parse(text);
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->at("a"), Value(std::int64_t{1}));
}

// "b" is the lowest 64-bit value, -2^63, and must be accepted.
TEST(Hcl1Test, IntegersAreSixtyFourBits) {
  // Integers are 64-bit here, although the oracle's build stops at 32 bits.
  auto m = Parse("a = 12345678901234\nb = -9223372036854775808\n");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->at("a"), Value(std::int64_t{12345678901234}));
}

TEST(Hcl1Test, JsonDocuments) {
  auto m =
      Parse(" {\"server\": {\"port\": 9000}, \"l\": [1, true, \"\\ud83d\\ude00\"], \"n\": null}");
  ASSERT_TRUE(m) << m.error().Message();
  EXPECT_EQ(m->at("server"), Value(MapList{{Map{{"port", Value(std::int64_t{9000})}}}}));
  // Booleans in lists are kept; a surrogate pair is one character.
  EXPECT_EQ(m->at("l"), Value(List{Value(std::int64_t{1}), Value(true),
                                   Value(std::string("\xF0\x9F\x98\x80"))}));
  EXPECT_EQ(m->at("n"), Value(std::string()));
}

// "[[1]]" and "[null]" are valid JSON, but the parser refuses a list or a null directly inside a
// list.
TEST(Hcl1Test, MalformedJsonIsRefused) {
  // Truncated or trailing text would otherwise read as a partial or empty
  // configuration.
  for (const char* text :
       {"{", "{\"a\": 1", "{\"a\": 1}}", "{\"a\": 1} x", "{\"a\": [1 2]}", "{\"a\": [1,]}",
        "{\"a\": .5}", "{\"a\": [[1]]}", "{\"a\": [null]}", "{\"a\": \"x\ny\"}"}) {
    EXPECT_FALSE(Parse(text)) << text;
  }
}

// The deep documents are left unclosed and would be refused in any case; what counts is that Parse
// returns instead of exhausting the stack. The closed list of 100 levels shows that moderate
// nesting still passes.
TEST(Hcl1Test, DeepNestingIsRefusedNotACrash) {
  std::string lists = "a = " + std::string(100000, '[');
  EXPECT_FALSE(Parse(lists));
  std::string blocks;
  for (int i = 0; i < 100000; ++i) blocks += "b {";
  EXPECT_FALSE(Parse(blocks));
  std::string fine = "a = " + std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Parse(fine));
  std::string json;
  for (int i = 0; i < 100000; ++i) json += "{\"a\":";
  EXPECT_FALSE(Parse(json));
}

}  // namespace
}  // namespace brenvix::hcl1
