// Unions by trial and by discriminator, through unions described by hand the
// way generated ones are.
#include "client/xrm/core/union_codec.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>

#include "client/xrm/core/record_codec.h"

#pragma GCC diagnostic ignored "-Winvalid-offsetof"

namespace xrm {
namespace {

// Two records with a required key each, and two whose keys are all optional.
struct NeedsA {
  // A plain string has no absent state: when an object without "a" is read into this record, the
  // field stays empty and is written as "" instead of being left out.
  std::string A;
  std::optional<std::string> Shared;
};
struct NeedsB {
  std::string B;
  std::optional<std::string> Shared;
};
struct OnlyC {
  std::optional<std::string> C;
};
struct OnlyD {
  std::optional<std::int32_t> D;
};

// F must be the exact type of the member at `offset`, because the codec pair is instantiated for F
// and nothing here checks it against the offset. The text "t" is what a type mismatch reports, as
// in "OnlyD.d: expected t, found string".
template <typename F, FieldKind K>
constexpr FieldInfo Field(std::string_view key, std::size_t offset) {
  return FieldInfo{key, "t", &FieldCodec<F, K>::Read, &FieldCodec<F, K>::Put, offset, true};
}
constexpr FieldInfo kNeedsAFields[] = {
    Field<std::string, FieldKind::kRequired>("a", offsetof(NeedsA, A)),
    Field<std::optional<std::string>, FieldKind::kOptional>("shared", offsetof(NeedsA, Shared))};
constexpr FieldInfo kNeedsBFields[] = {
    Field<std::string, FieldKind::kRequired>("b", offsetof(NeedsB, B)),
    Field<std::optional<std::string>, FieldKind::kOptional>("shared", offsetof(NeedsB, Shared))};
constexpr FieldInfo kOnlyCFields[] = {
    Field<std::optional<std::string>, FieldKind::kOptional>("c", offsetof(OnlyC, C))};
constexpr FieldInfo kOnlyDFields[] = {
    Field<std::optional<std::int32_t>, FieldKind::kOptional>("d", offsetof(OnlyD, D))};
constexpr RecordInfo kNeedsAInfo{"NeedsA", kNeedsAFields};
constexpr RecordInfo kNeedsBInfo{"NeedsB", kNeedsBFields};
constexpr RecordInfo kOnlyCInfo{"OnlyC", kOnlyCFields};
constexpr RecordInfo kOnlyDInfo{"OnlyD", kOnlyDFields};

// SlotCodec<T> calls ReadJson and WriteJson unqualified, so argument-dependent lookup finds these
// overloads beside the records in the unnamed namespace. A new member type needs both overloads
// before it can fill a slot.
Status ReadJson(const JsonValue& v, NeedsA& o) { return ReadRecord(&o, kNeedsAInfo, v); }
Status ReadJson(const JsonValue& v, NeedsB& o) { return ReadRecord(&o, kNeedsBInfo, v); }
Status ReadJson(const JsonValue& v, OnlyC& o) { return ReadRecord(&o, kOnlyCInfo, v); }
Status ReadJson(const JsonValue& v, OnlyD& o) { return ReadRecord(&o, kOnlyDInfo, v); }
Result<JsonValue> WriteJson(const NeedsA& o) { return RecordToValue(&o, kNeedsAInfo); }
Result<JsonValue> WriteJson(const NeedsB& o) { return RecordToValue(&o, kNeedsBInfo); }
Result<JsonValue> WriteJson(const OnlyC& o) { return RecordToValue(&o, kOnlyCInfo); }
Result<JsonValue> WriteJson(const OnlyD& o) { return RecordToValue(&o, kOnlyDInfo); }

// M must be the type inside the std::optional at `offset`, since the four SlotCodec functions cast
// the raw slot pointer to std::optional<M>. `required` counts only when a union is read by trial,
// and only for a member with `record` set.
template <typename U, typename M>
constexpr UnionMemberInfo Member(std::string_view name, std::size_t offset,
                                 std::span<const std::string_view> required, bool record,
                                 bool discriminator_outside = false) {
  return UnionMemberInfo{name,
                         &SlotCodec<M>::Read,
                         &SlotCodec<M>::Write,
                         &SlotCodec<M>::Has,
                         &SlotCodec<M>::Clear,
                         offset,
                         required,
                         record,
                         discriminator_outside};
}

struct RequiredKeysUnion {
  std::optional<NeedsA> A;
  std::optional<NeedsB> B;
  std::optional<JsonObject> Unknown;
};
// UnionMemberInfo keeps a span that points into this array without copying it, so the array must
// live as long as the table. Namespace scope gives it that lifetime.
constexpr std::string_view kAKeys[] = {"a"};
constexpr std::string_view kBKeys[] = {"b"};
constexpr UnionMemberInfo kRequiredKeysMembers[] = {
    Member<RequiredKeysUnion, NeedsA>("NeedsA", offsetof(RequiredKeysUnion, A), kAKeys, true),
    Member<RequiredKeysUnion, NeedsB>("NeedsB", offsetof(RequiredKeysUnion, B), kBKeys, true)};
constexpr UnionInfo kRequiredKeysInfo{
    "RequiredKeysUnion", "", kRequiredKeysMembers, {}, offsetof(RequiredKeysUnion, Unknown)};

// Neither member has required keys, so an object passes the key check for both. What separates
// them is the write-back: a member that would write {} is not counted, so {"c":"x"} rules out
// OnlyD, which finds no key of its own.
struct OptionalUnion {
  std::optional<OnlyC> C;
  std::optional<OnlyD> D;
  std::optional<JsonObject> Unknown;
};
constexpr UnionMemberInfo kOptionalMembers[] = {
    Member<OptionalUnion, OnlyC>("OnlyC", offsetof(OptionalUnion, C), {}, true),
    Member<OptionalUnion, OnlyD>("OnlyD", offsetof(OptionalUnion, D), {}, true)};
constexpr UnionInfo kOptionalInfo{
    "OptionalUnion", "", kOptionalMembers, {}, offsetof(OptionalUnion, Unknown)};

// Chosen by the text under "kind". The member table lists no required keys because selection by
// discriminator does not consult them, even though NeedsA has a required field.
struct Tagged {
  std::optional<NeedsA> A;
  std::optional<OnlyD> D;
  std::optional<JsonObject> Unknown;
};
constexpr UnionMemberInfo kTaggedMembers[] = {
    Member<Tagged, NeedsA>("NeedsA", offsetof(Tagged, A), {}, true),
    Member<Tagged, OnlyD>("OnlyD", offsetof(Tagged, D), {}, true)};
// Order matters twice. Reading takes the first entry equal to the text, and writing without a
// usable kept text takes the member's first entry that differs from its record name: "a_kind" for
// member 0 and "d" for member 1, although the record names are listed earlier.
constexpr UnionMapping kTaggedMapping[] = {{"NeedsA", 0}, {"OnlyD", 1}, {"a_kind", 0}, {"d", 1}};
constexpr UnionInfo kTaggedInfo{"Tagged", "kind", kTaggedMembers, kTaggedMapping,
                                offsetof(Tagged, Unknown)};

// The members of Tagged again, but with the union keeping the discriminator
// for them, as generated unions do for a member without a field of the key.
struct Keyed {
  std::optional<NeedsA> A;
  std::optional<OnlyD> D;
  std::optional<JsonObject> Unknown;
  std::optional<std::string> Discriminator;
};
// The final `true` sets discriminator_outside. It works only together with the Discriminator
// offset in kKeyedInfo: if either is missing, reading does not keep the text.
constexpr UnionMemberInfo kKeyedMembers[] = {
    Member<Keyed, NeedsA>("NeedsA", offsetof(Keyed, A), {}, true, true),
    Member<Keyed, OnlyD>("OnlyD", offsetof(Keyed, D), {}, true, true)};
constexpr UnionInfo kKeyedInfo{"Keyed",
                               "kind",
                               kKeyedMembers,
                               kTaggedMapping,
                               offsetof(Keyed, Unknown),
                               offsetof(Keyed, Discriminator)};

TEST(TrialUnionTest, RecordMembersNeedTheirRequiredKeys) {
  RequiredKeysUnion u;
  // Both members know "shared", so it decides nothing. NeedsB is ruled out because the object
  // lacks "b", and its slot is cleared again after the attempt.
  ASSERT_TRUE(UnmarshalUnion(&u, kRequiredKeysInfo, R"({"a":"x","shared":"s"})"));
  ASSERT_TRUE(u.A.has_value());
  EXPECT_FALSE(u.B.has_value());
  EXPECT_EQ(MarshalUnion(&u, kRequiredKeysInfo).value(), R"({"a":"x","shared":"s"})");

  RequiredKeysUnion b;
  // The key "B" satisfies the required key "b", so letter case does not count when record keys are
  // matched. Discriminator texts, in contrast, are compared exactly.
  ASSERT_TRUE(UnmarshalUnion(&b, kRequiredKeysInfo, R"({"B":"y"})"));
  EXPECT_TRUE(b.B.has_value());
  EXPECT_FALSE(b.A.has_value());
  EXPECT_EQ(ActualMember(&b, kRequiredKeysInfo), 1);

  RequiredKeysUnion both;
  // Each member requires one key and neither list contains the other's, so no match is more
  // specific. The read fails, and both slots are cleared so that no half-chosen union remains.
  auto st = UnmarshalUnion(&both, kRequiredKeysInfo, R"({"a":"x","b":"y"})");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Message(), "data matches more than one schema in oneOf(RequiredKeysUnion)");
  EXPECT_FALSE(both.A.has_value() || both.B.has_value());

  RequiredKeysUnion neither;
  // With no match the whole object goes to Unknown, including "n", which no member has as a field.
  // Writing it back puts the keys in byte order, "n" before "shared".
  ASSERT_TRUE(UnmarshalUnion(&neither, kRequiredKeysInfo, R"({"shared":"s","n":1})"));
  EXPECT_EQ(ActualMember(&neither, kRequiredKeysInfo), -1);
  EXPECT_EQ(MarshalUnion(&neither, kRequiredKeysInfo).value(), R"({"n":1,"shared":"s"})");
}

// A member whose required keys include another's: a wide object holds the
// narrow member's keys too, and is of the wide kind.
struct NeedsAB {
  std::string A;
  std::string B;
};
constexpr FieldInfo kNeedsABFields[] = {
    Field<std::string, FieldKind::kRequired>("a", offsetof(NeedsAB, A)),
    Field<std::string, FieldKind::kRequired>("b", offsetof(NeedsAB, B))};
constexpr RecordInfo kNeedsABInfo{"NeedsAB", kNeedsABFields};
Status ReadJson(const JsonValue& v, NeedsAB& o) { return ReadRecord(&o, kNeedsABInfo, v); }
Result<JsonValue> WriteJson(const NeedsAB& o) { return RecordToValue(&o, kNeedsABInfo); }

// NeedsA comes before NeedsAB, and ActualMember reports the first filled slot. A leftover NeedsA
// value would therefore hide the wider member that was really chosen.
struct NestedKeysUnion {
  std::optional<NeedsA> A;
  std::optional<NeedsAB> AB;
  std::optional<OnlyC> C;
  std::optional<JsonObject> Unknown;
};
constexpr std::string_view kABKeys[] = {"a", "b"};
constexpr UnionMemberInfo kNestedKeysMembers[] = {
    Member<NestedKeysUnion, NeedsA>("NeedsA", offsetof(NestedKeysUnion, A), kAKeys, true),
    Member<NestedKeysUnion, NeedsAB>("NeedsAB", offsetof(NestedKeysUnion, AB), kABKeys, true),
    Member<NestedKeysUnion, OnlyC>("OnlyC", offsetof(NestedKeysUnion, C), {}, true)};
constexpr UnionInfo kNestedKeysInfo{
    "NestedKeysUnion", "", kNestedKeysMembers, {}, offsetof(NestedKeysUnion, Unknown)};

TEST(TrialUnionTest, TheMemberWithTheWidestRequiredKeysTakesItsOwnObject) {
  struct Case {
    const char* in;
    int member;  // -1: Unknown
    const char* error;
  };
  // For {"a":"x","b":"y"} the matches are members 0 and 1, since OnlyC writes {} and is not
  // counted. Two required keys that include the single "a" make NeedsAB win. Adding "shared"
  // changes nothing, though only NeedsA has that field: required keys decide, not the number of
  // fields filled. With "b" alone both NeedsA and NeedsAB lack "a", so the object goes to Unknown.
  // Null counts as a match for all three members and cannot be narrowed down, as that step takes
  // objects only.
  const Case cases[] = {
      {R"({"a":"x"})", 0, ""},
      {R"({"a":"x","b":"y"})", 1, ""},
      {R"({"a":"x","b":"y","shared":"s"})", 1, ""},
      {R"({"b":"y"})", -1, ""},
      // A member with no required keys also matched: nothing tells them apart.
      {R"({"a":"x","b":"y","c":"z"})", -1,
       "data matches more than one schema in oneOf(NestedKeysUnion)"},
      {R"({"a":"x","c":"z"})", -1, "data matches more than one schema in oneOf(NestedKeysUnion)"},
      {"null", -1, "data matches more than one schema in oneOf(NestedKeysUnion)"},
  };
  for (const Case& c : cases) {
    NestedKeysUnion u;
    auto st = UnmarshalUnion(&u, kNestedKeysInfo, c.in);
    if (*c.error) {
      ASSERT_FALSE(st.has_value()) << c.in;
      EXPECT_EQ(st.error().Message(), c.error) << c.in;
      EXPECT_EQ(ActualMember(&u, kNestedKeysInfo), -1) << c.in;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(ActualMember(&u, kNestedKeysInfo), c.member) << c.in;
    // The narrower slot is emptied, not only shadowed by slot order.
    if (c.member == 1) {
      EXPECT_FALSE(u.A.has_value()) << c.in;
    }
  }
}

TEST(TrialUnionTest, OptionalOnlyMembersChooseByTheKeysPresent) {
  struct Case {
    const char* in;
    int member;  // -1: Unknown
    const char* error;
    const char* out;
  };
  // In the "{}" row both members write {} and neither counts, so Unknown holds an empty object and
  // writes it back. Null skips that check and counts once per member, hence "more than one
  // schema". "[1]" matches nothing and is no object, so Unknown cannot hold it. "{" fails to parse
  // before a member is tried, yet gives the same message as a value that matches nothing.
  const Case cases[] = {
      {R"({"c":"x"})", 0, "", R"({"c":"x"})"},
      {R"({"d":5})", 1, "", R"({"d":5})"},
      {R"({"c":"x","d":5})", -1, "data matches more than one schema in oneOf(OptionalUnion)", ""},
      {"{}", -1, "", "{}"},
      {"[1]", -1, "data failed to match schemas in oneOf(OptionalUnion)", ""},
      {"null", -1, "data matches more than one schema in oneOf(OptionalUnion)", ""},
      {R"({"d":"x"})", -1, "", R"({"d":"x"})"},  // D fails to read, C reads {} and does not count
      {"{", -1, "data failed to match schemas in oneOf(OptionalUnion)", ""},
  };
  for (const Case& c : cases) {
    OptionalUnion u;
    auto st = UnmarshalUnion(&u, kOptionalInfo, c.in);
    if (*c.error) {
      ASSERT_FALSE(st.has_value()) << c.in;
      EXPECT_EQ(st.error().Message(), c.error) << c.in;
      EXPECT_EQ(ActualMember(&u, kOptionalInfo), -1) << c.in;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(ActualMember(&u, kOptionalInfo), c.member) << c.in;
    EXPECT_EQ(MarshalUnion(&u, kOptionalInfo).value(), c.out) << c.in;
  }
}

TEST(DiscriminatorUnionTest, ChoosesByTheTextUnderTheKey) {
  struct Case {
    const char* in;
    int member;
    const char* error;
    const char* out;
  };
  // Members here do not hold "kind", and this union has no slot for it, so a selected member
  // writes its own fields only: "kind" and "z" are both lost. Unknown keeps the object whole,
  // "kind" included. The text must match exactly, so "D" and "d " select nothing, as do a number,
  // a null or a missing key. A selected member that fails to read ends in an error and does not
  // fall back to Unknown.
  const Case cases[] = {
      {R"({"kind":"a_kind","a":"x","z":1})", 0, "", R"({"a":"x"})"},
      {R"({"kind":"NeedsA"})", 0, "", R"({"a":""})"},
      {R"({"kind":"d","d":3})", 1, "", R"({"d":3})"},
      {R"({"kind":"D","d":3})", -1, "", R"({"d":3,"kind":"D"})"},
      {R"({"kind":"d ","d":3})", -1, "", R"({"d":3,"kind":"d "})"},
      {R"({"kind":7,"b":2})", -1, "", R"({"b":2,"kind":7})"},
      {R"({"kind":null})", -1, "", R"({"kind":null})"},
      {R"({})", -1, "", "{}"},
      {R"({"kind":"d","d":"x"})", -1,
       "failed to unmarshal Tagged as OnlyD: OnlyD.d: expected t, found string", ""},
      {"[]", -1, "failed to unmarshal JSON into map for the discriminator lookup", ""},
      {"\"x\"", -1, "failed to unmarshal JSON into map for the discriminator lookup", ""},
      {"", -1, "failed to unmarshal JSON into map for the discriminator lookup", ""},
      {"{\"kind\":\"d\",\"d\":1} x", -1, "", ""},  // member failure: trailing data
      {"{\"kind\":\"zz\"} x", -1, "", ""},         // plain reader's failure
  };
  for (const Case& c : cases) {
    Tagged u;
    auto st = UnmarshalUnion(&u, kTaggedInfo, c.in);
    // A row with both texts empty expects a failure whose wording is not fixed here. This works
    // because a successful row always has output text, at least "{}".
    if (*c.error || !*c.out) {
      ASSERT_FALSE(st.has_value()) << c.in;
      if (*c.error) {
        EXPECT_EQ(st.error().Message(), c.error) << c.in;
      }
      EXPECT_EQ(ActualMember(&u, kTaggedInfo), -1) << c.in;
      continue;
    }
    ASSERT_TRUE(st.has_value()) << c.in << ": " << st.error().Message();
    EXPECT_EQ(ActualMember(&u, kTaggedInfo), c.member) << c.in;
    EXPECT_EQ(MarshalUnion(&u, kTaggedInfo).value(), c.out) << c.in;
  }
  // Null followed by more: the first value is null, so nothing is selected
  // and the plain reader's failure on the whole input is returned.
  Tagged null_first;
  auto null_st = UnmarshalUnion(&null_first, kTaggedInfo, "nullx");
  ASSERT_FALSE(null_st.has_value());
  EXPECT_NE(null_st.error().Message(),
            "failed to unmarshal JSON into map for the discriminator lookup");
  Tagged number_first;
  // The first value, 5, parses, but a number can hold no discriminator. That is reported before
  // the whole input is parsed, so the stray "x" is not what fails.
  EXPECT_EQ(UnmarshalUnion(&number_first, kTaggedInfo, "5x").error().Message(),
            "failed to unmarshal JSON into map for the discriminator lookup");
  Tagged trailing;
  // The leading object alone selects OnlyD; only then does the parse of the whole input fail, and
  // the failure is reported as that member's. rfind with position 0 tests for a prefix, leaving
  // the parser's own wording open.
  auto st = UnmarshalUnion(&trailing, kTaggedInfo, "{\"kind\":\"d\",\"d\":1} x");
  EXPECT_EQ(st.error().Message().rfind("failed to unmarshal Tagged as OnlyD: ", 0), 0u);
}

TEST(DiscriminatorUnionTest, KeepsTheKeyForMembersWithoutItsField) {
  struct Case {
    const char* in;
    int member;
    const char* kept;
    const char* out;
  };
  // "a_kind" and "NeedsA" both select member 0, and each comes back as it was read instead of
  // being replaced by one preferred text. In the last row nothing is selected: Discriminator stays
  // unset, and "kind" is written from Unknown, where it is an ordinary key.
  const Case cases[] = {
      {R"({"kind":"a_kind","a":"x","z":1})", 0, "a_kind", R"({"a":"x","kind":"a_kind"})"},
      {R"({"kind":"NeedsA"})", 0, "NeedsA", R"({"a":"","kind":"NeedsA"})"},
      {R"({"d":3,"kind":"d"})", 1, "d", R"({"d":3,"kind":"d"})"},
      {R"({"kind":"D","d":3})", -1, "", R"({"d":3,"kind":"D"})"},
  };
  for (const Case& c : cases) {
    for (bool parsed : {false, true}) {  // a union read alone, and one inside a record
      SCOPED_TRACE(std::string(c.in) + (parsed ? " (parsed)" : ""));
      Keyed u;
      // ParseJson is dereferenced unchecked, so each row must be valid JSON. The parsed temporary
      // lives until the full expression ends, which covers the call to ReadUnion.
      auto st = parsed ? ReadUnion(&u, kKeyedInfo, *ParseJson(c.in))
                       : UnmarshalUnion(&u, kKeyedInfo, c.in);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      EXPECT_EQ(ActualMember(&u, kKeyedInfo), c.member);
      EXPECT_EQ(u.Discriminator.value_or(""), c.kept);
      EXPECT_EQ(MarshalUnion(&u, kKeyedInfo).value(), c.out);
    }
  }
  // Built in code: the member's first text that is not its record's name.
  Keyed built;
  // Setting a slot directly leaves Discriminator unset, so the text comes from the mapping:
  // "OnlyD" equals the record name and is passed over, then "d" is taken.
  built.D = OnlyD{4};
  EXPECT_EQ(MarshalUnion(&built, kKeyedInfo).value(), R"({"d":4,"kind":"d"})");
  // A kept text that maps to the filled member wins over the mapping order, even when it is the
  // record name that the fallback would pass over.
  built.Discriminator = "OnlyD";
  EXPECT_EQ(MarshalUnion(&built, kKeyedInfo).value(), R"({"d":4,"kind":"OnlyD"})");
  // A kept text that chooses another member is not written beside this one.
  built.Discriminator = "a_kind";
  EXPECT_EQ(MarshalUnion(&built, kKeyedInfo).value(), R"({"d":4,"kind":"d"})");
}

TEST(DiscriminatorUnionTest, NullLeavesItEmptyAndUnwritable) {
  Tagged u;
  // Reading null succeeds but resets Unknown, so the union holds nothing to write. An input of {}
  // differs: it leaves an empty object in Unknown, which can be written.
  ASSERT_TRUE(UnmarshalUnion(&u, kTaggedInfo, "null"));
  EXPECT_EQ(ActualMember(&u, kTaggedInfo), -1);
  EXPECT_FALSE(u.Unknown.has_value());
  auto w = MarshalUnion(&u, kTaggedInfo);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(),
            "no data present in any oneOf schemas or Unknown; this should be unreachable");
}

TEST(DiscriminatorUnionTest, WritesTheFirstFilledSlot) {
  Tagged u;
  // D is assigned first, yet A is written, because the order of the member table decides and not
  // the order of assignment. The value in D is dropped from the output without an error.
  u.D = OnlyD{4};
  u.A = NeedsA{"first", std::nullopt};
  EXPECT_EQ(MarshalUnion(&u, kTaggedInfo).value(), R"({"a":"first"})");
  Tagged only_unknown;
  // An engaged but empty Unknown counts as data. Writing tests whether the optional is set, not
  // whether the object has keys.
  only_unknown.Unknown = JsonObject{};
  EXPECT_EQ(MarshalUnion(&only_unknown, kTaggedInfo).value(), "{}");
}

// A record around unions: one that holds nothing does not fail the
// record's map, which keeps it as it is; writing the record fails as writing
// the union does.
struct Holder {
  std::string Name;
  Tagged Details;
  std::optional<std::vector<Tagged>> More;
};
// These overloads connect Tagged to the record codec through the parsed-value functions. Nothing
// scans for a first value here, as the record's input has already been parsed.
Status ReadJson(const JsonValue& v, Tagged& o) { return ReadUnion(&o, kTaggedInfo, v); }
Result<JsonValue> WriteJson(const Tagged& o) { return UnionToValue(&o, kTaggedInfo); }
constexpr FieldInfo kHolderFields[] = {
    Field<std::string, FieldKind::kRequired>("name", offsetof(Holder, Name)),
    Field<Tagged, FieldKind::kRequired>("details", offsetof(Holder, Details)),
    Field<std::optional<std::vector<Tagged>>, FieldKind::kOptional>("more",
                                                                    offsetof(Holder, More))};
constexpr RecordInfo kHolderInfo{"Holder", kHolderFields};

TEST(UnionInRecordTest, AnEmptyUnionIsKeptInTheMapAndFailsTheWriting) {
  const std::string empty_union =
      "no data present in any oneOf schemas or Unknown; this should be unreachable";
  Holder h;
  h.Name = "n";
  // The map has two entries because the unset optional More is left out, while the required
  // Details stays even though its union is empty.
  auto m = RecordToMap(&h, kHolderInfo);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->size(), 2u);
  EXPECT_EQ(m->at("name").Json().AsString(), "n");
  // An entry is either JSON or a kept C++ value. The empty union has no JSON form, so the entry
  // must be read through Kept<Tagged>(), with the field's own type.
  ASSERT_TRUE(m->at("details").IsKept());
  ASSERT_NE(m->at("details").Kept<Tagged>(), nullptr);
  EXPECT_EQ(ActualMember(m->at("details").Kept<Tagged>(), kTaggedInfo), -1);
  auto w = MarshalRecord(&h, kHolderInfo);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), empty_union);

  // A list around an empty union is kept whole; a filled union is written.
  h.Details.D = OnlyD{1};
  // Both elements start empty and only the first is filled below. The one left empty is enough for
  // the whole list to be kept as a C++ value and for writing the record to fail.
  h.More = std::vector<Tagged>(2);
  h.More->front().A = NeedsA{"x", std::nullopt};
  m = RecordToMap(&h, kHolderInfo);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(EncodeJson(m->at("details").Json()), R"({"d":1})");
  ASSERT_TRUE(m->at("more").IsKept());
  EXPECT_EQ(m->at("more").Kept<std::vector<Tagged>>()->size(), 2u);
  w = MarshalRecord(&h, kHolderInfo);
  ASSERT_FALSE(w.has_value());
  EXPECT_EQ(w.error().Message(), empty_union);

  // An empty object in Unknown makes the last union writable as {}, so the record can now be
  // written. Its keys come out in byte order, "details", "more", "name", although the field table
  // lists "name" first.
  h.More->back().Unknown = JsonObject{};
  EXPECT_EQ(MarshalRecord(&h, kHolderInfo).value(),
            R"({"details":{"d":1},"more":[{"a":"x"},{}],"name":"n"})");
}

}  // namespace
}  // namespace xrm
