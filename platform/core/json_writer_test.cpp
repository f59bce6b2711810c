#include "platform/core/json_writer.h"

#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

namespace brenvix::json {
namespace {

TEST(JsonQuote, EscapesTable) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
      {std::string("nul\0x", 5), R"("nul\u0000x")"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
      {"caf\xC3\xA9 \xF0\x9F\x98\x80", "\"caf\xC3\xA9 \xF0\x9F\x98\x80\""},
      {"\xFF", R"("\ufffd")"},
      {"\xC3", R"("\ufffd")"},                  // truncated sequence
      {"\xC0\xAF", R"("\ufffd\ufffd")"},        // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},  // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // past U+10FFFF
      {"/", R"("/")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

TEST(JsonDouble, ShortestFormsAndExponentBounds) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},          {1, "1"},           {-2.5, "-2.5"},   {0.1, "0.1"},
      {1e20, "100000000000000000000"},       {1e21, "1e+21"},  {1e-6, "0.000001"},
      {1e-7, "1e-7"},    {1.5e-10, "1.5e-10"}, {123456789.125, "123456789.125"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendDouble(s, c.in);
    EXPECT_EQ(s, c.out);
  }
}

TEST(JsonDump, SortedKeysCompactAndOrderedKept) {
  const auto v = nlohmann::json::parse(R"({"b":1,"a":[true,null,"<"],"B":{"z":1.5,"y":-3}})");
  EXPECT_EQ(Dump(v), R"({"B":{"y":-3,"z":1.5},"a":[true,null,"\u003c"],"b":1})");
  const auto o = nlohmann::ordered_json::parse(R"({"b":1,"a":2})");
  EXPECT_EQ(Dump(o), R"({"b":1,"a":2})");
  EXPECT_EQ(Dump(nlohmann::json::parse("18446744073709551615")), "18446744073709551615");
}

TEST(JsonWriter, NestedContainersAndRaw) {
  Writer w;
  w.BeginObject()
      .Key("a").Int(-1)
      .Key("b").BeginArray().String("x").Bool(false).Null().EndArray()
      .Key("c").BeginObject().EndObject()
      .Key("d").Raw(R"({"k":1})")
      .Key("e").Uint(7)
      .EndObject();
  EXPECT_EQ(w.str(), R"({"a":-1,"b":["x",false,null],"c":{},"d":{"k":1},"e":7})");
}

// The first 64 levels keep their flags in a word, deeper ones elsewhere:
// commas must come out right on both sides of that line and across it.
TEST(JsonWriter, CommasAtEveryNestingDepth) {
  for (int depth : {1, 63, 64, 65, 130}) {
    Writer w;
    std::string want;
    for (int i = 0; i < depth; ++i) {
      w.BeginArray().Int(i);
      want += "[" + std::to_string(i) + ",";
    }
    for (int i = depth - 1; i >= 0; --i) {
      w.Int(-i).EndArray();
      want += std::to_string(-i) + "]";
      if (i > 0) want += ",";
    }
    EXPECT_EQ(w.str(), want) << "depth " << depth;
  }
  EXPECT_EQ(Writer().Int(INT64_MIN).str(), "-9223372036854775808");
  EXPECT_EQ(Writer().Uint(UINT64_MAX).str(), "18446744073709551615");
}

}  // namespace
}  // namespace brenvix::json
