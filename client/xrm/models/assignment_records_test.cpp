// Assignments with their resource selectors and typed pairs, and attribute
// options with their 64-bit range.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Checks that assignments and attribute options come back from JSON byte for byte, and what is
// written when fields are unset or set empty. The detail form holds nested lists for several
// resource kinds, while the summary form, read from the same text, keeps only the keys it knows.
// Integer limits are tried at both ends and one step beyond. Enumerations accept any string on
// reading, and a separate IsValid call tells whether the text is a known one.
TEST(AssignmentRecordsTest, FreshRecordsWriteTheirRequiredKeys) {
  struct Case {
    const char* name;
    std::string got;
    const char* want;
  };
  const Case cases[] = {
      {"Assignment", Json(Assignment()), R"({"name":""})"},
      {"AssignmentDetail", Json(AssignmentDetail()), R"({"name":""})"},
      {"AssignmentResourceAssignments", Json(AssignmentResourceAssignments()), "{}"},
      {"AssignmentRelationshipAssignment", Json(AssignmentRelationshipAssignment()),
       R"({"principal":{"id":"","type":""},"relationship":{"id":"","type":""}})"},
      {"AttributeOption", Json(AttributeOption()),
       R"({"attribute_name":"","details":{"max":0,"min":0},"namespace":""})"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  AssignmentDetail d;
  // Setting an empty record makes its key appear as {}, and one level down an empty list that was
  // set appears as [].
  d.SetResourceAssignments(AssignmentResourceAssignments());
  EXPECT_EQ(Json(d), R"({"name":"","resource_assignments":{}})");
  AssignmentResourceAssignments r;
  r.SetVaultedServerAccountAssignments({});
  EXPECT_EQ(Json(r), R"({"vaulted_server_account_assignments":[]})");
}

TEST(AssignmentRecordsTest, DetailWithEveryResourceKindRoundTrips) {
  const char* in =
      R"({"created_at":"2024-01-01T00:00:00Z","created_by":"alice","description":"d","id":"as1",)"
      R"("name":"on-call","relationship_assignments":[{"principal":{"id":"u1","type":"user"},)"
      R"("relationship":{"id":"r1","name":"admin","type":"relationship"}}],)"
      R"("resource_assignments":{"ad_account_assignments":[{"account_sid":"S-1","domain":"corp"}],)"
      R"("individual_server_account_assignments":[{"server":{"id":"s1"}}],)"
      R"("saas_app_account_assignments":[{"privileged_resource_id":"p","saas_app_instance_id":"i"}],)"
      R"("secret_or_folder_assignments":[{"id":"f1","type":"secret_folder"}],)"
      R"("vaulted_server_account_assignments":[{"server":{"id":"s2"},"username":"root"}]},)"
      R"("updated_at":"2024-01-02T00:00:00Z","updated_by":"bob"})";
  auto d = Read<AssignmentDetail>(in);
  EXPECT_EQ(Json(d), in);
  // Guards the [0] below, which would be out of bounds on an empty list.
  ASSERT_EQ(d.GetRelationshipAssignments().size(), 1u);
  EXPECT_EQ(d.GetRelationshipAssignments()[0].GetPrincipal().GetType(), "user");

  // The summary form carries references only: the detail's lists are not its keys.
  auto summary = Read<Assignment>(in);
  EXPECT_EQ(
      Json(summary),
      R"({"created_at":"2024-01-01T00:00:00Z","created_by":"alice","description":"d",)"
      R"("id":"as1","name":"on-call","updated_at":"2024-01-02T00:00:00Z","updated_by":"bob"})");
  // The summary's own list goes under relationships, not relationship_assignments, so links in a
  // detail text don't turn into references when it is read as a summary.
  auto with_refs = Read<Assignment>(R"({"name":"n","relationships":[{"id":"r1","missing":true}]})");
  EXPECT_EQ(Json(with_refs), R"({"name":"n","relationships":[{"id":"r1","missing":true}]})");
}

TEST(AttributeOptionTest, RangeKeepsTheWholeInt64Range) {
  const char* extremes =
      R"({"attribute_name":"level","details":{"max":9223372036854775807,"min":-9223372036854775808},)"
      R"("namespace":"hr","team_id":"t","updated_at":"2024-05-06T07:08:09Z"})";
  auto o = Read<AttributeOption>(extremes);
  EXPECT_EQ(o.GetDetails().GetMax(), INT64_MAX);
  EXPECT_EQ(o.GetDetails().GetMin(), INT64_MIN);
  EXPECT_EQ(Json(o), extremes);
  // Just past 2^53, where a double would round.
  auto odd = Read<AttributeOptionDetails>(R"({"min":9007199254740993,"max":1})");
  // The value is 2^53 + 1. A detour through double would give 9007199254740992 and fail here.
  EXPECT_EQ(odd.GetMin(), 9007199254740993);
  EXPECT_EQ(Json(odd), R"({"max":1,"min":9007199254740993})");  // min > max is kept

  // Missing required keys don't stop the read: they fall back to an empty string or 0, while
  // optional fields report that they are absent.
  auto empty = Read<AttributeOption>("{}");
  EXPECT_EQ(empty.GetNamespace(), "");
  EXPECT_FALSE(empty.HasTeamId());
  EXPECT_FALSE(empty.HasUpdatedAt());
  EXPECT_EQ(empty.GetDetails().GetMin(), 0);

  // Only plain integer notation within range is accepted. 1e3 is refused although it equals 1000,
  // the two long numbers lie one past either end of the range, and a quoted "5" is not converted.
  for (const char* bad : {R"({"min":1.5})", R"({"min":1e3})", R"({"max":9223372036854775808})",
                          R"({"min":-9223372036854775809})", R"({"max":"5"})"}) {
    AttributeOptionDetails d;
    EXPECT_FALSE(Unmarshal(bad, d).has_value()) << bad;
  }
}

TEST(AssignmentRecordsTest, EnumerationTexts) {
  EXPECT_TRUE(AssignmentSortColumn("updated_at").IsValid());
  EXPECT_TRUE(AssignmentSortColumn("name").IsValid());
  // created_at is a key of the records but not a sort column, and Name differs from the valid name
  // only by its capital. Both are read and kept as they stand.
  for (const char* text : {"created_at", "Name"}) {
    AssignmentSortColumn c;
    ASSERT_TRUE(c.UnmarshalJSON(std::string("\"") + text + "\"").has_value());
    EXPECT_EQ(c, text);
    EXPECT_FALSE(c.IsValid()) << text;
  }
  ArgsType a;
  // Reading ANY succeeds, so a caller that needs a known value has to ask IsValid afterwards.
  ASSERT_TRUE(a.UnmarshalJSON(R"("ANY")").has_value());
  EXPECT_FALSE(a.IsValid());
  EXPECT_TRUE(ArgsType("none").IsValid());
}

}  // namespace
}  // namespace xrm
