#include "platform/core/json_writer.h"

#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/core/text.h"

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
  EXPECT_EQ(Quote(std::string_view()), R"("")");
  EXPECT_EQ(Writer().String(std::string_view()).str(), R"("")");
}

// The writer's escapes one character at a time, as its header states them.
std::string ReferenceQuote(std::string_view s) {
  constexpr char kHex[] = "0123456789abcdef";
  auto u = [&](std::string& out, unsigned cp) {
    out += "\\u";
    for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(cp >> shift) & 0xF];
  };
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const text::Utf8Char d = text::DecodeUtf8(s, i);
      if (!d.valid) {
        out += "\\ufffd";
      } else if (d.code_point == 0x2028 || d.code_point == 0x2029) {
        u(out, d.code_point);
      } else {
        out.append(s.substr(i, d.size));
      }
      i += d.size;
      continue;
    }
    // clang-format off
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20 || c == '<' || c == '>' || c == '&') {
          u(out, c);
        } else {
          out += static_cast<char>(c);
        }
    }
    // clang-format on
    ++i;
  }
  return out + "\"";
}

// Every byte, and the multi-byte sequences that need care, at every offset
// of plain runs of every length through several 16-byte blocks, on its own
// and in pairs: the fast scan hands over to the escapes exactly where the
// one-character definition does, and appends after what is there.
TEST(JsonQuote, EverySpecialAtEveryOffsetAsTheDefinitionDoes) {
  std::vector<std::string> specials;
  for (int b = 0; b < 256; ++b) specials.emplace_back(1, static_cast<char>(b));
  for (const char* seq :
       {"\xC3\xA9", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAA", "\xF0\x9F\x98\x80",
        "\xED\xA0\x80", "\xC0\xAF", "\xE2\x80", "\xF4\x90\x80\x80", "\xEF\xBB\xBF"}) {
    specials.emplace_back(seq);
  }
  // Plain ASCII around a special changes nothing in how it is read, so the
  // whole text's expected form is the special's own between the plain runs.
  std::vector<std::string> quoted;
  for (const std::string& sp : specials) {
    const std::string q = ReferenceQuote(sp);
    quoted.push_back(q.substr(1, q.size() - 2));
  }
  std::vector<std::size_t> lengths;
  for (std::size_t len = 0; len <= 40; ++len) lengths.push_back(len);
  for (std::size_t len : {47u, 48u, 63u, 64u}) lengths.push_back(len);
  for (std::size_t len : lengths) {
    const std::string plain(len, 'x');
    ASSERT_EQ(Quote(plain), "\"" + plain + "\"");
    for (std::size_t at = 0; at <= len; ++at) {
      for (std::size_t k = 0; k < specials.size(); ++k) {
        std::string s = plain;
        s.insert(at, specials[k]);
        std::string out = "{";
        AppendQuoted(out, s);
        ASSERT_EQ(out, "{\"" + plain.substr(0, at) + quoted[k] + plain.substr(at) + "\"")
            << "length " << len << " at " << at << " special " << k;
      }
    }
  }
  for (std::size_t len : {15u, 16u, 17u, 31u, 32u, 33u, 47u}) {
    for (std::size_t a = 0; a < len; ++a) {
      for (std::size_t b = a; b < len; ++b) {
        for (const char* pair : {"<>", "\"\\", "\n&", "\x7F\x80", "\x1F\xC3"}) {
          std::string s(len, 'y');
          s[a] = pair[0];
          s[b] = pair[1];
          ASSERT_EQ(Quote(s), ReferenceQuote(s)) << "length " << len << " at " << a << "," << b;
        }
      }
    }
  }
}

TEST(JsonDouble, ShortestFormsAndExponentBounds) {
  struct Case {
    double in;
    const char* out;
  };
  const Case cases[] = {
      {0, "0"},
      {-0.0, "-0"},
      {1, "1"},
      {-1, "-1"},
      {42, "42"},
      {-2.5, "-2.5"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {123456789.125, "123456789.125"},
      {9007199254740993.0, "9007199254740992"},
      // Past 2^53 the shortest digits are padded with zeros, not the exact
      // binary value's digits (12345678901234567168).
      {12345678901234567890.0, "12345678901234567000"},
      {-12345678901234567890.0, "-12345678901234567000"},
      {18446744073709551615.0, "18446744073709552000"},
      {1.2345678901234567e17, "123456789012345660"},
      {1e20, "100000000000000000000"},
      {9.999999999999999e20, "999999999999999900000"},
      {1e21, "1e+21"},
      {1.5e300, "1.5e+300"},
      {std::numeric_limits<double>::max(), "1.7976931348623157e+308"},
      {1e-5, "0.00001"},
      {1.23e-5, "0.0000123"},
      {1e-6, "0.000001"},
      {9.999999999999997e-7, "9.999999999999997e-7"},
      {1e-7, "1e-7"},
      {-1.5e-7, "-1.5e-7"},
      {1.5e-10, "1.5e-10"},
      {std::numeric_limits<double>::min(), "2.2250738585072014e-308"},
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    std::string s;
    AppendDouble(s, c.in);
    EXPECT_EQ(s, c.out) << c.out;
  }
}

// Any finite double: its text reads back to the same bits, is in exponent
// form exactly below 1e-6 and from 1e21 on, and carries no padding a
// shorter text would not (no trailing zeros after a point, no leading zeros).
TEST(JsonDouble, EveryFormReadsBackToTheSameDouble) {
  std::uint64_t state = 0x9E3779B97F4A7C15u;
  for (int i = 0; i < 200000; ++i) {
    state ^= state << 13;
    state ^= state >> 7;
    state ^= state << 17;
    std::uint64_t bits = state;
    if (i % 2 == 0) {
      // Every other one from 2^-20 to 2^70, around the plain-decimal range.
      bits = (bits & ~(std::uint64_t{0x7FF} << 52)) | ((1003 + (bits >> 52) % 91) << 52);
    }
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    std::string s;
    AppendDouble(s, v);
    double back = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), back);
    ASSERT_TRUE(ec == std::errc() && end == s.data() + s.size()) << s;
    ASSERT_EQ(std::memcmp(&back, &v, sizeof v), 0) << s;
    const double a = std::fabs(v);
    const bool exp_form = a != 0 && (a < 1e-6 || a >= 1e21);
    ASSERT_EQ(s.find('e') != std::string::npos, exp_form) << s;
    const std::string_view mantissa = std::string_view(s).substr(0, s.find('e'));
    if (mantissa.find('.') != std::string_view::npos) {
      ASSERT_NE(mantissa.back(), '0') << s;
    }
    const std::string_view unsigned_part = mantissa.substr(mantissa.front() == '-' ? 1 : 0);
    ASSERT_FALSE(unsigned_part.size() > 1 && unsigned_part[0] == '0' && unsigned_part[1] != '.')
        << s;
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
