/*
 * Checks how parameter values become query, header and path text, and how media types and
 * character counts are worked out. Most query rules sit in one table, where each row renders a
 * value under "k" into a fresh query and compares the whole result. Small local record and enum
 * types go through ParamValue's templated constructors, including a record whose map fails and one
 * with an entry that can't be written. The later tests cover what depends on values already
 * present, and then the helper functions.
 */
#include "client/xrm/params.h"

#include <gtest/gtest.h>

#include <locale>

#include "client/xrm/core/record_map.h"
#include "client/xrm/core/time.h"

namespace xrm {
namespace {

// Having ToMap is enough to select ParamValue's record constructor. Mapped{true} sets `fail` and
// gives the failing variant.
struct Mapped {
  brenvix::Result<std::map<std::string, brenvix::json::Value>> ToMap() const {
    if (fail) return brenvix::Failf("cannot map");
    return std::map<std::string, brenvix::json::Value>{{"id", brenvix::json::Value::String("r-1")},
                                                       {"size", brenvix::json::Value::Double(2)}};
  }
  bool fail = false;
};

// A record whose map keeps a value that has no JSON form.
struct MappedWithKept {
  // The map type here has IsKept, so the constructor takes its other branch and skips "when"; only
  // "id" reaches the query.
  brenvix::Result<RecordMap> ToMap() const {
    return RecordMap{{"id", brenvix::json::Value::String("r-1")},
                     {"when", MapValue::Keep(Time::FromCivil(10000, 1, 1, 0, 0, 0))}};
  }
};

// value() returning a string makes this a TextEnum, so ParamValue stores it as plain text.
struct Color {
  const std::string& value() const { return v; }
  std::string v;
};

TEST(ParamsTest, QueryRenderingTable) {
  struct Case {
    std::string name;
    ParamValue value;
    std::string format;
    QueryValues want;
  };
  // Floats are narrowed to 32 bits before rendering: 3.14159265358979 goes out as "3.1415927", and
  // 1234567.0 has exponent 6 and so takes the exponent form. Rows expecting {} state that the key
  // must be missing altogether, not present with an empty value.
  std::vector<Case> cases = {
      {"absent", ParamValue(), "", {{"k", {"null"}}}},
      {"bools", ParamValue(std::vector<bool>{true, false}), "multi", {{"k", {"true", "false"}}}},
      {"ints", ParamValue(std::vector<std::int64_t>{-5, 0, 7}), "csv", {{"k", {"-5,0,7"}}}},
      {"unsigned",
       ParamValue(std::uint64_t{18446744073709551615u}),
       "",
       {{"k", {"18446744073709551615"}}}},
      {"float32", ParamValue(0.1f), "", {{"k", {"0.1"}}}},
      {"float64 as 32-bit", ParamValue(0.1), "", {{"k", {"0.1"}}}},
      {"float64 digits", ParamValue(3.14159265358979), "", {{"k", {"3.1415927"}}}},
      {"big float", ParamValue(1234567.0), "", {{"k", {"1.234567e+06"}}}},
      {"float under 1e6", ParamValue(123456.0), "", {{"k", {"123456"}}}},
      {"small float", ParamValue(0.00001), "", {{"k", {"1e-05"}}}},
      {"float 1e-4", ParamValue(0.0001), "", {{"k", {"0.0001"}}}},
      {"text enum", ParamValue(Color{"RED"}), "", {{"k", {"RED"}}}},
      {"list multi",
       ParamValue(std::vector<std::string>{"a", "b", "c"}),
       "multi",
       {{"k", {"a", "b", "c"}}}},
      {"list empty format",
       ParamValue(std::vector<std::string>{"a", "b"}),
       "",
       {{"k", {"a", "b"}}}},
      {"list csv", ParamValue(std::vector<std::string>{"a", "b", "c"}), "csv", {{"k", {"a,b,c"}}}},
      {"empty list", ParamValue(std::vector<std::string>{}), "csv", {}},
      {"map",
       ParamValue(std::map<std::string, int>{{"x", 1}, {"y", 2}}),
       "",
       {{"k[x]", {"1"}}, {"k[y]", {"2"}}}},
      {"nested map",
       ParamValue::Map({{"a", ParamValue::Map({{"b", ParamValue("v")}})}}),
       "",
       {{"k[a][b]", {"v"}}}},
      {"record", ParamValue(Mapped{}), "", {{"k[id]", {"r-1"}}, {"k[size]", {"2"}}}},
      {"failing record", ParamValue(Mapped{true}), "", {}},
      {"record with a kept value", ParamValue(MappedWithKept{}), "", {{"k[id]", {"r-1"}}}},
      {"time",
       ParamValue::Time(brenvix::TimePoint(std::chrono::seconds(1700000000))),
       "",
       {{"k", {"2023-11-14T22:13:20Z"}}}},
      {"time offset",
       ParamValue::Time(brenvix::TimePoint(std::chrono::seconds(1700000000)), -5 * 3600),
       "",
       {{"k", {"2023-11-14T17:13:20-05:00"}}}},
      {"other", ParamValue::Other("xrm.Widget"), "", {{"k", {"xrm.Widget value"}}}},
      {"optional set", ParamValue(std::optional<std::string>("s")), "", {{"k", {"s"}}}},
  };
  for (const Case& c : cases) {
    // A new query for each row, since "csv" would otherwise join onto the previous row's value.
    QueryValues q;
    ParameterAddToHeaderOrQuery(q, "k", c.value, c.format);
    EXPECT_EQ(q, c.want) << c.name;
  }
}

TEST(ParamsTest, CsvJoinsOntoTheFirstValueOnly) {
  // The empty first value rules out joining, so "a" becomes a third value.
  QueryValues q{{"k", {"", "x"}}};
  ParameterAddToHeaderOrQuery(q, "k", "a", "csv");
  EXPECT_EQ(q.at("k"), (std::vector<std::string>{"", "x", "a"}));  // empty first: appended
  QueryValues r{{"k", {"a", "x"}}};
  ParameterAddToHeaderOrQuery(r, "k", "b", "csv");
  EXPECT_EQ(r.at("k"), (std::vector<std::string>{"a,b"}));  // other values dropped
}

TEST(ParamsTest, HeadersAreReplaced) {
  HeaderParams h{{"X-A", "old"}};
  // "1" is stored and then overwritten by "2"; "csv" does not join in a header.
  ParameterAddToHeaderOrQuery(h, "X-A", std::vector<std::string>{"1", "2"}, "csv");
  EXPECT_EQ(h.at("X-A"), "2");
}

TEST(ParamsTest, PathParameterText) {
  // The space comes back as it is: this function does no URL escaping. The literal selects the
  // const char* constructor, which is a better match than the one taking bool.
  EXPECT_EQ(ParameterValueToString("team a", "x"), "team a");
  EXPECT_EQ(ParameterValueToString(42, "x"), "42");
  EXPECT_EQ(ParameterValueToString(true, "x"), "true");
  EXPECT_EQ(ParameterValueToString(ParamValue(Mapped{}), "id"), "r-1");
  // Three kinds of missing value differ: an unknown key gives "<nil>", while a failed map and an
  // absent value both give an empty string.
  EXPECT_EQ(ParameterValueToString(ParamValue(Mapped{}), "missing"), "<nil>");
  EXPECT_EQ(ParameterValueToString(ParamValue(Mapped{true}), "id"), "");
  EXPECT_EQ(ParameterValueToString(ParamValue(), "id"), "");
}

TEST(ParamsTest, ContentTypeAndAccept) {
  EXPECT_EQ(SelectHeaderContentType({}), "");
  EXPECT_EQ(SelectHeaderContentType({"text/csv"}), "text/csv");
  // The result is the fixed lower-case name, not the spelling in the list.
  EXPECT_EQ(SelectHeaderContentType({"text/csv", "APPLICATION/JSON"}), "application/json");
  EXPECT_EQ(SelectHeaderAccept({}), "");
  EXPECT_EQ(SelectHeaderAccept({"text/csv", "application/xml"}), "text/csv,application/xml");
  EXPECT_EQ(SelectHeaderAccept({"text/csv", "Application/Json"}), "application/json");
  EXPECT_TRUE(Contains({"a", "B"}, "b"));
  // Whole strings are compared, so an element that is only a prefix of the needle does not match.
  EXPECT_FALSE(Contains({"a"}, "ab"));
}

TEST(ParamsTest, ContainsFoldsBeyondAscii) {
  try {
    // Constructing a named locale throws when the system doesn't have it; the catch turns that
    // into a skip instead of a failure.
    std::locale probe("C.UTF-8");
  } catch (...) {
    GTEST_SKIP() << "no C.UTF-8 locale: only ASCII letters fold";
  }
  // Both strings mix cases in opposite ways, so the accented letter and the ASCII letters all have
  // to fold for a match.
  EXPECT_TRUE(Contains({"\xc3\x89quipe"}, "\xc3\xa9QUIPE"));        // É and é
  EXPECT_TRUE(Contains({"\xce\xa3\xce\xb1"}, "\xcf\x83\xce\x91"));  // Σα, σΑ
  // Folding changes letter case only; the accent still counts.
  EXPECT_FALSE(Contains({"\xc3\xa9"}, "e"));
}

TEST(ParamsTest, StrlenCountsCharacters) {
  // Six bytes that form three two-byte characters.
  EXPECT_EQ(Strlen("\xc3\xa9\xc3\xa8\xc3\xa0"), 3u);
  EXPECT_EQ(Strlen("abc"), 3u);
  // Neither byte can start a valid sequence, so each counts as one.
  EXPECT_EQ(Strlen("\xff\xfe"), 2u);
  // Four bytes: a three-byte character and "!".
  EXPECT_EQ(Strlen("\xe2\x82\xac!"), 2u);
  EXPECT_EQ(Strlen("\xe2\x82"), 2u);  // truncated sequence: each byte counts
  EXPECT_EQ(ReportError("bad {}: {}", "x", 3).Message(), "bad x: 3");
}

}  // namespace
}  // namespace xrm
