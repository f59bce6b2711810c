/*
 * Runs the codec on short HCL texts and checks the settings maps that come out. The decoding tests
 * cover which blocks turn into maps and which stay lists, what is reported for names written
 * twice, and how a parse error is passed on. The last test encodes a map and decodes the text
 * again, so it depends on both directions.
 */
#include "token-issuer/hclconfig/codec.h"

#include <gtest/gtest.h>

namespace brenvix::hclconfig {
namespace {

using settings::List;
using settings::Map;
using settings::Value;

// EXPECT is used because ASSERT cannot return from a function that has a result; after a failed
// parse the caller gets the empty map.
Map DecodeOrDie(std::string_view text) {
  Map m;
  auto s = Codec().Decode(text, m);
  EXPECT_TRUE(s) << s.error().Message();
  return m;
}

TEST(CodecTest, SingleBlocksBecomeMapsAtEveryLevel) {
  Map m = DecodeOrDie("server { port = 20000 }\ncache { api_key_hash { max_items = 10 } }\n");
  EXPECT_EQ(m.at("server"), Value(Map{{"port", Value(std::int64_t{20000})}}));
  EXPECT_EQ(m.at("cache"),
            Value(Map{{"api_key_hash", Value(Map{{"max_items", Value(std::int64_t{10})}})}}));
}

TEST(CodecTest, RepeatedBlocksStayListsAndAreNotVisited) {
  Map m = DecodeOrDie("server { port = 1 }\nserver { port = 2\n  tls { on = true } }\n");
  const List* l = m.at("server").AsList();
  ASSERT_NE(l, nullptr);
  ASSERT_EQ(l->size(), 2u);
  // The inner single block of a repeated block keeps its list form.
  const Map* second = (*l)[1].AsMap();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second->at("tls").AsList(), nullptr);
}

TEST(CodecTest, BracketListsAndPlainValuesStay) {
  Map m = DecodeOrDie("a = [{b = 1}]\nc = [1, 2]\nd = \"x\"\nlabels \"one\" { x = 1 }\n");
  // One map in brackets is a list, not a block that occurs once, so it is not flattened.
  EXPECT_NE(m.at("a").AsList(), nullptr);
  EXPECT_EQ(m.at("c"), Value(List{Value(std::int64_t{1}), Value(std::int64_t{2})}));
  EXPECT_EQ(m.at("d"), Value("x"));
  // A labelled block that occurs once: both levels flatten.
  EXPECT_EQ(m.at("labels"), Value(Map{{"one", Value(Map{{"x", Value(std::int64_t{1})}})}}));
}

// A name written twice in one block keeps the later value; the earlier one
// is reported with the names as written and both places.
TEST(CodecTest, ReplacedValuesAreReportedWithTheirPlaces) {
  Map m;
  std::vector<settings::FileRepeat> replaced;
  auto s = Codec().Decode(
      "Server {\n  Port = 1\n  Port = 2\n}\nderp {\n  mesh_with = [\"a\"]\n"
      "  mesh_with = [\"b\"]\n}\n",
      m, &replaced);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(m.at("Server"), Value(Map{{"Port", Value(std::int64_t{2})}}));
  // Port alone counts as replaced; the second mesh_with adds to the first and is not reported.
  ASSERT_EQ(replaced.size(), 1u);
  EXPECT_EQ(replaced[0].path, (std::vector<std::string>{"Server", "Port"}));
  // Line and column, both counted from 1: two spaces of indent put Port in column 3.
  EXPECT_EQ(replaced[0].first, std::pair(2, 3));
  EXPECT_EQ(replaced[0].second, std::pair(3, 3));
  // Lists append, keeping both.
  EXPECT_EQ(m.at("derp"), Value(Map{{"mesh_with", Value(List{Value("a"), Value("b")})}}));
}

TEST(CodecTest, ParseErrorsArePassedOn) {
  Map m;
  auto s = Codec().Decode("server {\n  port = \n", m);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Message().starts_with("At 3:")) << s.error().Message();
}

TEST(CodecTest, EncodeReadsBack) {
  // "whole" relies on the added ".0", as a bare 2 would read back as an integer; "name" relies on
  // its quotes and newline being escaped.
  Map in{{"server", Value(Map{{"port", Value(std::int64_t{9000})},
                              {"rate", Value(0.5)},
                              {"name", Value("a \"b\"\n${c}")}})},
         {"list", Value(List{Value("x"), Value(std::int64_t{2}), Value(true)})},
         {"whole", Value(2.0)}};
  auto text = Codec().Encode(in);
  ASSERT_TRUE(text) << text.error().Message();
  EXPECT_EQ(DecodeOrDie(*text), in) << *text;
}

}  // namespace
}  // namespace brenvix::hclconfig
