// The reading and writing rules of every field kind, through a record
// described by hand the way generated records are.
#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <string>

#include "client/xrm/core/record_codec.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace xrm {
namespace {

// The inherited constructors let a Color be made straight from text. The base class reads both
// constants through the derived type: the name goes into error texts, the list into IsValid.
struct Color : Enum<Color> {
  using Enum<Color>::Enum;
  static constexpr std::string_view kTypeName = "Color";
  static constexpr std::array<std::string_view, 2> KnownValues{{"red", "green"}};
};

// Small nested record with one required and one optional field. A fresh one is written as
// {"id":""}.
struct Inner {
  std::string Id;
  std::optional<std::string> Name;
};

// Holds one member for each combination of type and field kind under test. The optional wrappers
// matter: they let a member tell "no value" from an empty or zero one.
struct Probe {
  std::string Text;
  std::int32_t Small = 0;
  std::int64_t Big = 0;
  bool Flag = false;
  Time When;
  // Required, yet still optional in C++: no list is written as null and an empty list as [].
  std::optional<std::vector<std::string>> Tags;
  std::optional<std::map<std::string, std::string>> Labels;
  // Two levels give three states. Outer empty: the key is left out. Outer set, inner empty: null
  // is written. Both set: the map is written.
  std::optional<std::optional<std::map<std::string, std::string>>> ByRef;
  std::optional<std::int32_t> Count;
  Nullable<std::string> Note;
  Nullable<Time> Deleted;
  // With no list the key is left out, whereas Tags then writes null.
  std::optional<std::vector<std::int32_t>> Ids;
  Inner Ref;
  std::optional<Inner> OptRef;
  std::optional<JsonObject> Extra;
  Color Kind;
  std::optional<std::vector<Inner>> Inners;
};

// Builds one row of a record table. Nothing here ties F to the member at `offset`, so a wrong pair
// would still compile; F must be the exact C++ type of that member.
template <typename F, FieldKind K>
constexpr FieldInfo Field(std::string_view key, std::string_view type, std::size_t offset) {
  return FieldInfo{key, type, &FieldCodec<F, K>::Read, &FieldCodec<F, K>::Put, offset, true};
}

constexpr FieldInfo kInnerFields[] = {
    Field<std::string, FieldKind::kRequired>("id", "string", offsetof(Inner, Id)),
    Field<std::optional<std::string>, FieldKind::kOptional>("name", "string",
                                                            offsetof(Inner, Name)),
};
constexpr RecordInfo kInnerInfo{"Inner", kInnerFields};

// The second text of a row is the wanted type shown in errors, as in "expected list<string>". The
// order of rows does not show in the written text, since EncodeJson sorts the keys.
constexpr FieldInfo kProbeFields[] = {
    Field<std::string, FieldKind::kRequired>("text", "string", offsetof(Probe, Text)),
    Field<std::int32_t, FieldKind::kRequired>("small", "int32", offsetof(Probe, Small)),
    Field<std::int64_t, FieldKind::kRequired>("big", "int64", offsetof(Probe, Big)),
    Field<bool, FieldKind::kRequired>("flag", "bool", offsetof(Probe, Flag)),
    Field<Time, FieldKind::kRequired>("when", "time", offsetof(Probe, When)),
    Field<std::optional<std::vector<std::string>>, FieldKind::kRequired>("tags", "list<string>",
                                                                         offsetof(Probe, Tags)),
    Field<std::optional<std::map<std::string, std::string>>, FieldKind::kOptional>(
        "labels", "map<string>", offsetof(Probe, Labels)),
    Field<std::optional<std::optional<std::map<std::string, std::string>>>,
          FieldKind::kOptionalMapByReference>("by_ref", "map<string>", offsetof(Probe, ByRef)),
    Field<std::optional<std::int32_t>, FieldKind::kOptional>("count", "int32",
                                                             offsetof(Probe, Count)),
    Field<Nullable<std::string>, FieldKind::kNullableOptional>("note", "string",
                                                               offsetof(Probe, Note)),
    Field<Nullable<Time>, FieldKind::kNullableRequired>("deleted", "time",
                                                        offsetof(Probe, Deleted)),
    Field<std::optional<std::vector<std::int32_t>>, FieldKind::kNullableRequiredList>(
        "ids", "list<int32>", offsetof(Probe, Ids)),
    Field<Inner, FieldKind::kRequired>("ref", "Inner", offsetof(Probe, Ref)),
    Field<std::optional<Inner>, FieldKind::kOptional>("opt_ref", "Inner", offsetof(Probe, OptRef)),
    Field<std::optional<JsonObject>, FieldKind::kOptional>("extra", "map<any>",
                                                           offsetof(Probe, Extra)),
    Field<Color, FieldKind::kRequired>("kind", "Color", offsetof(Probe, Kind)),
    Field<std::optional<std::vector<Inner>>, FieldKind::kOptional>("inners", "list<Inner>",
                                                                   offsetof(Probe, Inners)),
};
constexpr RecordInfo kProbeInfo{"Probe", kProbeFields};

// These overloads stand in the same namespace as the structs, so that the templates Unmarshal and
// Marshal, and the list reader for Inners, find them by argument-dependent lookup.
Status ReadJson(const JsonValue& v, Inner& out) { return ReadRecord(&out, kInnerInfo, v); }
Result<JsonValue> WriteJson(const Inner& in) { return RecordToValue(&in, kInnerInfo); }
Status ReadJson(const JsonValue& v, Probe& out) { return ReadRecord(&out, kProbeInfo, v); }
Result<JsonValue> WriteJson(const Probe& in) { return RecordToValue(&in, kProbeInfo); }

// The text of an untouched Probe: nine keys in sorted order. The required fields appear with their
// empty values, and "deleted" appears as null because its kind is nullable but required. The other
// optional and nullable members are missing.
constexpr std::string_view kFresh =
    R"({"big":0,"deleted":null,"flag":false,"kind":"","ref":{"id":""},"small":0,"tags":null,)"
    R"("text":"","when":"0001-01-01T00:00:00Z"})";

// Derives an expected text from kFresh by replacing the first match. To add a key, replace the key
// that sorts after it with the new pair followed by that same key: "ref" becomes
// "note":null,"ref". `replace_from` must occur in kFresh, otherwise replace throws
// std::out_of_range.
std::string Base(std::string_view replace_from, std::string_view with) {
  std::string s(kFresh);
  s.replace(s.find(replace_from), replace_from.size(), with);
  return s;
}

TEST(RecordCodecTest, FreshRecordWritesRequiredKeysOnly) {
  Probe p;
  EXPECT_EQ(Marshal(p).value(), kFresh);
  Probe q;
  ASSERT_TRUE(Unmarshal("{}", q));
  EXPECT_EQ(Marshal(q).value(), kFresh);
  // Reads into the record used just before; null at the top level changes nothing, just as {} does
  // not.
  ASSERT_TRUE(Unmarshal("null", q));
  EXPECT_EQ(Marshal(q).value(), kFresh);
}

// One input with the exact text expected after reading and writing it back. `check` may stay
// empty; it is for facts that the text cannot show.
struct ReadCase {
  const char* name;
  std::string in;
  std::string out;
  std::function<void(const Probe&)> check = nullptr;
};

TEST(RecordCodecTest, EachFieldKindReadsAndWritesBack) {
  // Repeating a key within one input makes the second read meet a field that already has a value.
  // Numbers are then replaced, while maps and records merge: "ref" read as {"id":"a"} and then
  // {"name":"n"} keeps both. A null after a value clears an optional field or an enumeration, but
  // leaves a required plain value alone.
  const ReadCase cases[] = {
      {"texts escape html and line separators", R"({"text":"a<b>&c\u2028d\u2029é\n"})",
       Base(R"("text":"")", R"("text":"a\u003cb\u003e\u0026c\u2028d\u2029é\n")")},
      {"negative zero is an integer", R"({"small":-0,"big":-0})", std::string(kFresh)},
      {"int32 limits", R"({"small":-2147483648})", Base(R"("small":0)", R"("small":-2147483648)")},
      {"int64 limits", R"({"big":9223372036854775807})",
       Base(R"("big":0)", R"("big":9223372036854775807)")},
      {"int64 beyond 2^53 is exact", R"({"big":-9007199254740993})",
       Base(R"("big":0)", R"("big":-9007199254740993)")},
      {"null leaves required values alone",
       R"({"text":null,"small":null,"flag":null,"when":null,"ref":null})", std::string(kFresh)},
      {"null makes a required enum empty", R"({"kind":"red","kind":null})", std::string(kFresh)},
      {"enum outside its values is kept", R"({"kind":"Purple"})",
       Base(R"("kind":"")", R"("kind":"Purple")"),
       [](const Probe& p) { EXPECT_FALSE(p.Kind.IsValid()); }},
      {"required list: empty, then null", R"({"tags":[]})", Base(R"("tags":null)", R"("tags":[])")},
      {"required list null is no list", R"({"tags":["x"],"tags":null})", std::string(kFresh)},
      {"optional map empty is present", R"({"labels":{}})",
       Base(R"("ref")", R"("labels":{},"ref")")},
      {"optional map null is absent", R"({"labels":null})", std::string(kFresh)},
      {"map read twice keeps both keys", R"({"labels":{"b":"1"},"labels":{"a":"2"}})",
       Base(R"("ref")", R"("labels":{"a":"2","b":"1"},"ref")")},
      {"optional zero is present", R"({"count":0})",
       Base(R"("deleted")", R"("count":0,"deleted")")},
      {"optional null is absent", R"({"count":3,"count":null})", std::string(kFresh)},
      {"nullable optional null is written as null", R"({"note":null})",
       Base(R"("ref")", R"("note":null,"ref")"),
       [](const Probe& p) {
         // Set but without a value is the state of an explicit null. An absent key would leave the
         // field unset, and then "note" would not be written.
         EXPECT_TRUE(p.Note.IsSet());
         EXPECT_EQ(p.Note.Get(), nullptr);
       }},
      {"nullable optional value", R"({"note":"n"})", Base(R"("ref")", R"("note":"n","ref")")},
      {"nullable required value", R"({"deleted":"2024-05-06T07:08:09.120-07:00"})",
       Base(R"("deleted":null)", R"("deleted":"2024-05-06T07:08:09.12-07:00")")},
      {"nullable required list present", R"({"ids":[1,2]})",
       Base(R"("kind")", R"("ids":[1,2],"kind")")},
      {"nullable required list null is left out", R"({"ids":null})", std::string(kFresh)},
      {"required record merges", R"({"ref":{"id":"a"},"ref":{"name":"n"}})",
       Base(R"("ref":{"id":""})", R"("ref":{"id":"a","name":"n"})")},
      {"optional record empty object is present", R"({"opt_ref":{}})",
       Base(R"("ref")", R"("opt_ref":{"id":""},"ref")")},
      {"unknown keys are skipped", R"({"nope":1,"ref":{"x":[1,{"y":2}]}})", std::string(kFresh)},
      {"keys match without regard to case", R"({"TEXT":"t","Small":7,"OPT_REF":{"ID":"i"}})",
       Base(R"("ref":{"id":""},"small":0,"tags":null,"text":"")",
            R"("opt_ref":{"id":"i"},"ref":{"id":""},"small":7,"tags":null,"text":"t")")},
      {"exact key wins over a case-folded one", R"({"Text":"folded","text":"exact"})",
       Base(R"("text":"")", R"("text":"exact")")},
      {"Kelvin sign folds to k", "{\"\xE2\x84\xAAind\":\"red\"}",
       Base(R"("kind":"")", R"("kind":"red")")},
      {"later duplicate wins", R"({"small":1,"small":2})", Base(R"("small":0)", R"("small":2)")},
      {"numbers in any-values are floats",
       R"({"extra":{"z":1,"a":[1.0,1e21,1e-7,0.000001,1e20,-0.0,100]}})",
       Base(R"("flag")",
            R"("extra":{"a":[1,1e+21,1e-7,0.000001,100000000000000000000,-0,100],"z":1},"flag")")},
      {"any-value objects sort keys, later duplicate wins",
       R"({"extra":{"b":{"y":1,"x":2},"b":{"d":"<"}}})",
       Base(R"("flag")", R"("extra":{"b":{"d":"\u003c"}},"flag")")},
      {"list of records", R"({"inners":[{"id":"a"},null,{}]})",
       Base(R"("kind")", R"("inners":[{"id":"a"},{"id":""},{"id":""}],"kind")")},
  };
  for (const ReadCase& c : cases) {
    // A new Probe for each case, since reading merges into what is there and values would
    // otherwise carry over.
    Probe p;
    auto st = Unmarshal(c.in, p);
    // The message part runs only when the assertion fails, which is when st really holds an error.
    ASSERT_TRUE(st.has_value()) << c.name << ": " << st.error().Message();
    EXPECT_EQ(Marshal(p).value(), c.out) << c.name;
    if (c.check) c.check(p);
  }
}

TEST(RecordCodecTest, MapHeldByReference) {
  Probe p;
  // Fills the outer optional with an empty inner one. Assigning std::nullopt to ByRef would empty
  // the outer one instead, and the key would vanish.
  p.ByRef.emplace(std::nullopt);  // set to no map: present, written as null
  EXPECT_EQ(Marshal(p).value(), Base(R"("deleted")", R"("by_ref":null,"deleted")"));
  Probe q;
  ASSERT_TRUE(Unmarshal(R"({"by_ref":{}})", q));
  EXPECT_EQ(Marshal(q).value(), Base(R"("deleted")", R"("by_ref":{},"deleted")"));
  // Reading null drops the map read above and empties the outer level, so the null written for the
  // first Probe does not come back as the same state.
  ASSERT_TRUE(Unmarshal(R"({"by_ref":null})", q));
  EXPECT_FALSE(q.ByRef.has_value());
}

TEST(RecordCodecTest, WrongTypesFailWithTheFieldNamed) {
  struct Case {
    const char* in;
    const char* error;
  };
  // The prefix names the record that directly owns the field, hence "Inner.id" and not a path from
  // Probe. For a bad list or map element the wanted type is that of the whole field, while the
  // found part describes the element. The time parser's error and a wrong top-level value carry no
  // field name. 1e2 fails although it equals 100, because an exponent is not allowed in an
  // integer.
  const Case cases[] = {
      {R"({"small":2147483648})", "Probe.small: expected int32, found number 2147483648"},
      {R"({"small":-2147483649})", "Probe.small: expected int32, found number -2147483649"},
      {R"({"small":1.5})", "Probe.small: expected int32, found number 1.5"},
      {R"({"small":1e2})", "Probe.small: expected int32, found number 1e2"},
      {R"({"big":9223372036854775808})",
       "Probe.big: expected int64, found number 9223372036854775808"},
      {R"({"small":"5"})", "Probe.small: expected int32, found string"},
      {R"({"flag":1})", "Probe.flag: expected bool, found number 1"},
      {R"({"text":5})", "Probe.text: expected string, found number 5"},
      {R"({"tags":"x"})", "Probe.tags: expected list<string>, found string"},
      {R"({"tags":[1]})", "Probe.tags: expected list<string>, found number 1"},
      {R"({"labels":{"a":1}})", "Probe.labels: expected map<string>, found number 1"},
      {R"({"kind":3})", "Probe.kind: expected Color, found number 3"},
      {R"({"ref":[]})", "Probe.ref: expected Inner, found array"},
      {R"({"ref":{"id":7}})", "Inner.id: expected string, found number 7"},
      {R"({"note":false})", "Probe.note: expected string, found bool"},
      {R"({"when":"noon"})", "invalid time \"noon\": not RFC 3339 text"},
      {R"([])", "expected Probe, found array"},
  };
  for (const Case& c : cases) {
    Probe p;
    auto st = Unmarshal(c.in, p);
    // Must stop the test here: error() may only be called on a result that holds no value.
    ASSERT_FALSE(st.has_value()) << c.in;
    EXPECT_EQ(st.error().Message(), c.error) << c.in;
  }
  Probe p;
  // Trailing content and empty input both fail in ParseJson, before any field is read.
  EXPECT_FALSE(Unmarshal(R"({"text":"a"} x)", p).has_value());
  EXPECT_FALSE(Unmarshal("", p).has_value());
}

// The literal below is joined from two parts because "\x82b" would be taken as one longer hex
// escape.
TEST(RecordCodecTest, InvalidUtf8IsWrittenAsReplacementCharacters) {
  Probe p;
  // A stray byte, a cut sequence, an encoded surrogate: each byte is replaced.
  p.Text = std::string("a\xff\xe2\x82") + "b\xed\xa0\x80";
  // Three bad bytes before the "b" (ff, e2, 82) and three after it (ed, a0, 80) give three
  // replacement characters on each side.
  EXPECT_EQ(Marshal(p).value(),
            Base(R"("text":"")", R"("text":"a\ufffd\ufffd\ufffdb\ufffd\ufffd\ufffd")"));
}

// Numbers in any-values are 64-bit floats, written in the shortest form that
// reads back to the same float: plain decimals padded with zeros below 1e21,
// exponent form below 1e-6 and from 1e21 on, the sign of -0 kept.
TEST(RecordCodecTest, AnyValueNumbersInTheirShortestForm) {
  struct Case {
    const char* in;
    const char* out;
  };
  // 9007199254740993 is 2^53 + 1, halfway between two floats, and rounds to the even one,
  // 9007199254740992. 18446744073709551615 rounds to 2^64, whose shortest digits 18446744073709552
  // are padded with three zeros. Pairs such as 0.000001 and 9.999999999999997e-7, or
  // 999999999999999900000 and 1e21, sit on either side of a switch between plain and exponent
  // form.
  const Case cases[] = {
      {"12345678901234567890", "12345678901234567000"},
      {"-12345678901234567890", "-12345678901234567000"},
      {"18446744073709551615", "18446744073709552000"},
      {"9223372036854775807", "9223372036854776000"},
      {"1.2345678901234567e17", "123456789012345660"},
      {"123456789012345678901234", "1.2345678901234569e+23"},
      {"9007199254740993", "9007199254740992"},
      {"-0", "-0"},
      {"-0.0", "-0"},
      {"-0e5", "-0"},
      {"0", "0"},
      {"0.0", "0"},
      {"1", "1"},
      {"-7", "-7"},
      {"100", "100"},
      {"1.0", "1"},
      {"1e2", "100"},
      {"1E+2", "100"},
      {"0.1", "0.1"},
      {"2.50", "2.5"},
      {"1e20", "100000000000000000000"},
      {"999999999999999900000", "999999999999999900000"},
      {"1e21", "1e+21"},
      {"1.5e300", "1.5e+300"},
      {"1.7976931348623157e308", "1.7976931348623157e+308"},
      {"0.00001", "0.00001"},
      {"0.000001", "0.000001"},
      {"9.999999999999997e-7", "9.999999999999997e-7"},
      {"1e-7", "1e-7"},
      {"-2.5E-8", "-2.5e-8"},
      {"1e-10", "1e-10"},
      {"5e-324", "5e-324"},
  };
  for (const Case& c : cases) {
    Probe p;
    // The number lies in a list inside an object, so NormalizeAny must pass through both levels to
    // reach it.
    ASSERT_TRUE(Unmarshal(std::string(R"({"extra":{"n":[)") + c.in + "]}}", p)) << c.in;
    EXPECT_EQ(Marshal(p).value(),
              Base(R"("flag")", std::string(R"("extra":{"n":[)") + c.out + R"(]},"flag")"))
        << c.in;
  }
  // Set, not read: the same forms.
  Probe set;
  // These values never go through a reader, so the forms checked here come from the writing side
  // alone.
  set.Extra =
      JsonObject{{"a", JsonValue::Double(12345678901234567890.0)}, {"b", JsonValue::Double(-0.0)}};
  EXPECT_EQ(Marshal(set).value(),
            Base(R"("flag")", R"("extra":{"a":12345678901234567000,"b":-0},"flag")"));
}

TEST(RecordCodecTest, WritingFailsForTimesOutsideFourDigitYears) {
  Probe p;
  // FromCivil accepts the year; the failure appears only when the time is formatted for writing.
  p.When = Time::FromCivil(10000, 1, 1, 0, 0, 0);
  auto w = Marshal(p);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), "cannot write a time whose year lies outside 0 to 9999");
  Probe q;
  // The same rule must hold when the time sits inside a Nullable.
  q.Deleted.Set(Time::FromCivil(-5, 1, 1, 0, 0, 0));
  EXPECT_FALSE(Marshal(q).has_value());
}

TEST(RecordCodecTest, ToMapHoldsTheWrittenKeys) {
  Probe p;
  p.Count = 3;
  auto m = RecordToMap(&p, kProbeInfo).value();
  // The nine keys of a fresh record plus "count"; unset optional fields get no entry.
  EXPECT_EQ(m.size(), 10u);
  EXPECT_EQ(m.at("count").Json().AsInt(), 3);
  EXPECT_TRUE(m.at("deleted").Json().IsNull());
  // A real null, not a kept value. Json() is null in both cases, so only IsKept tells them apart.
  EXPECT_FALSE(m.at("deleted").IsKept());
  // Going through the map must give the same text as writing the record directly.
  EXPECT_EQ(EncodeJson(RecordMapToValue(m).value()), Marshal(p).value());
}

// A value that cannot be written does not fail the map: it stays there as
// it is, and writing the map (MarshalJSON) fails as writing it does.
TEST(RecordCodecTest, ToMapKeepsTimesThatCannotBeWritten) {
  // The nearest whole seconds outside the writable years: the first second of 10000 and the last
  // one of year -1.
  const Time late = Time::FromCivil(10000, 1, 1, 0, 0, 0);
  const Time early = Time::FromCivil(-1, 12, 31, 23, 59, 59);
  Probe p;
  p.When = late;
  p.Deleted.Set(early);
  // A nested list of records, to show that values beside the unwritable times are still converted
  // to JSON.
  p.Inners = std::vector<Inner>{{"a", std::nullopt}};
  auto m = RecordToMap(&p, kProbeInfo);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  ASSERT_TRUE(m->at("when").IsKept());
  EXPECT_EQ(*m->at("when").Kept<Time>(), late);
  // Asking for a type other than the kept one gives a null pointer, not a failure.
  EXPECT_EQ(m->at("when").Kept<std::string>(), nullptr);
  EXPECT_TRUE(m->at("when").Json().IsNull());
  ASSERT_TRUE(m->at("deleted").IsKept());
  EXPECT_EQ(*m->at("deleted").Kept<Time>(), early);
  // The values that can be written are, as always.
  EXPECT_EQ(m->at("text").Json().AsString(), "");
  EXPECT_EQ(EncodeJson(m->at("inners").Json()), R"([{"id":"a"}])");
  // Nine fresh keys plus "inners": the unwritable times keep their entries.
  EXPECT_EQ(m->size(), 10u);

  const std::string time_error = "cannot write a time whose year lies outside 0 to 9999";
  auto w = Marshal(p);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), time_error);
  // Both times are unwritable and share one message, so the check does not depend on which of them
  // is met first.
  auto whole = RecordMapToValue(*m);
  ASSERT_FALSE(whole.has_value());
  EXPECT_EQ(whole.error().Message(), time_error);
}

TEST(NestedListTest, InnerNoListKeptApartFromEmpty) {
  // The inner optional carries the difference: with plain inner lists, null would be read as an
  // empty list and written back as [].
  std::vector<std::optional<std::vector<std::int32_t>>> lists;
  ASSERT_TRUE(Unmarshal("[[],null,[1,2]]", lists).has_value());
  ASSERT_EQ(lists.size(), 3u);
  EXPECT_TRUE(lists[0].has_value());
  EXPECT_TRUE(lists[0]->empty());
  EXPECT_FALSE(lists[1].has_value());
  EXPECT_EQ(Marshal(lists).value(), "[[],null,[1,2]]");
  // The object fails as a list element. The list reader collects items in a local vector, so
  // `lists` keeps its earlier content.
  EXPECT_FALSE(Unmarshal("[[],{}]", lists).has_value());
}

TEST(EncryptedStringTest, WrittenAsText) {
  EncryptedString e{"a&b"};
  EXPECT_EQ(e.MarshalJSON().value(), "\"a\\u0026b\"");
  // An unset payload is written as empty text, not as null.
  EXPECT_EQ(EncryptedString().MarshalJSON().value(), "\"\"");
}

}  // namespace
}  // namespace xrm
