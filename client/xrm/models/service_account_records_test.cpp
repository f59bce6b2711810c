// SaaS app service accounts with their camel-case keys, project checkout
// settings, and the typed error bodies whose first key is nottype or type.
#include <gtest/gtest.h>

#include "client/xrm/models/models.h"
#include "client/xrm/models/record_test_util.h"

namespace xrm {
namespace {

// Four keys are required and are written even when empty; the rest appear only once set.
TEST(AppServiceAccountTest, CamelCaseKeys) {
  EXPECT_EQ(Json(AppServiceAccount()),
            R"({"containerBrn":"","name":"","password":"","username":""})");
  // The sample lists its keys in the order the writer uses, so it must come back byte for byte.
  // That includes the half second, the +02:00 offset, which is not turned into UTC, and the empty
  // ownerUserIds.
  const char* full =
      R"({"containerBrn":"brn:c","containerGlobalName":"g","containerInstanceName":"i",)"
      R"("created":"2024-05-01T10:00:00Z","description":"d","id":"1","lastUpdated":"2024-05-02T10:00:00.5+02:00",)"
      R"("name":"n","ownerGroupIds":["g1"],"ownerUserIds":[],"password":"p","status":"ALERT",)"
      R"("statusDetail":"ROTATING","username":"u"})";
  auto a = Read<AppServiceAccount>(full);
  EXPECT_EQ(Json(a), full);
  EXPECT_EQ(a.GetContainerBrn(), "brn:c");
  EXPECT_TRUE(a.HasOwnerUserIds());

  // The snake-case spellings of other records are not this record's keys.
  auto snake = Read<AppServiceAccount>(
      R"({"owner_user_ids":["u1"],"owner_group_ids":["g1"],"container_brn":"x","status_detail":"ROTATED"})");
  // Undeclared keys cause no error; the read succeeds and the values are simply not there.
  // Checking the fields is therefore the only way to notice a wrong spelling.
  EXPECT_FALSE(snake.HasOwnerUserIds());
  EXPECT_FALSE(snake.HasOwnerGroupIds());
  EXPECT_FALSE(snake.HasStatusDetail());
  EXPECT_EQ(snake.GetContainerBrn(), "");
}

TEST(AppServiceAccountTest, UpdateCarriesOnlyItsFourKeys) {
  AppServiceAccountForUpdate u;
  EXPECT_EQ(Json(u), "{}");
  // An empty list that was set is sent as [], which differs from the {} of an untouched update.
  u.SetOwnerUserIds({});
  EXPECT_EQ(Json(u), R"({"ownerUserIds":[]})");
  // Username, password and containerBrn belong to the full account only, so they are dropped here
  // and never written back.
  auto r = Read<AppServiceAccountForUpdate>(
      R"({"name":"n","username":"u","password":"p","containerBrn":"c","ownerGroupIds":["g"]})");
  EXPECT_EQ(Json(r), R"({"name":"n","ownerGroupIds":["g"]})");
}

TEST(AppServiceAccountTest, CheckoutSettingsStrategyAndGroupRequest) {
  EXPECT_EQ(Json(APIServiceAccountCheckoutSettings()),
            R"({"checkout_duration_in_seconds":0,"checkout_required":false})");
  // The entry's "missing" flag is false and still has to survive, because it was given.
  const char* in = R"({"checkout_duration_in_seconds":60,"checkout_required":true,)"
                   R"("exclude_list":[{"id":"x"}],"include_list":[{"id":"a","missing":false}]})";
  EXPECT_EQ(Json(Read<APIServiceAccountCheckoutSettings>(in)), in);
  EXPECT_EQ(Json(AppPasswordRotationStrategyPatch()), "{}");
  EXPECT_EQ(Json(AddUserToGroupRequest()), "{}");
  // An unlisted strategy is kept and can be compared with a text, but IsValid refuses it.
  auto p =
      Read<AppPasswordRotationStrategyPatch>(R"({"password_rotation_strategy":"using_admin"})");
  EXPECT_EQ(p.GetPasswordRotationStrategy(), "using_admin");
  EXPECT_FALSE(p.GetPasswordRotationStrategy().IsValid());
  EXPECT_TRUE(AppPasswordRotationStrategy("USING_EXISTING_PASSWORD").IsValid());
}

TEST(ErrorBodiesTest, NottypeAndTypeAreDifferentKeys) {
  // One body is read into three records. Two of them look for nottype and lose the type; the third
  // declares type and keeps it. Code and message are read the same way by all three.
  const char* with_type = R"({"type":"conflict","code":409,"message":"busy"})";
  auto bad = Read<BadRequestResponse>(with_type);
  EXPECT_FALSE(bad.HasNottype());
  EXPECT_EQ(bad.GetCode(), 409);
  EXPECT_EQ(bad.GetMessage(), "busy");
  auto conflict = Read<ConflictResponse>(with_type);
  EXPECT_FALSE(conflict.HasNottype());
  EXPECT_EQ(Json(conflict), R"({"code":409,"message":"busy"})");
  auto api = Read<ApiErrorResponse>(R"({"nottype":"x","code":400})");
  EXPECT_FALSE(api.HasType());
  EXPECT_EQ(api.GetCode(), 400);
  EXPECT_EQ(Json(Read<ApiErrorResponse>(with_type)),
            R"({"code":409,"message":"busy","type":"conflict"})");
  EXPECT_EQ(Json(Read<ConflictResponse>(R"({"nottype":"n"})")), R"({"nottype":"n"})");

  BadRequestResponse only_code;
  only_code.SetCode(7);
  EXPECT_EQ(Json(only_code), R"({"code":7})");
  // A number in quotes is refused, not converted.
  BadRequestResponse wrong;
  EXPECT_FALSE(Unmarshal(R"({"code":"7"})", wrong).has_value());
}

TEST(ErrorBodiesTest, ForbiddenBodiesListAccessMethods) {
  EXPECT_EQ(Json(CreateSecretForbiddenResponse()), "{}");
  CreateSecretFolderForbiddenResponse f;
  // A list set to empty is present and written, whereas the null read below leaves the field
  // unset.
  f.SetList({});
  EXPECT_EQ(Json(f), R"({"list":[]})");
  auto n = Read<CreateSecretFolderForbiddenResponse>(R"({"list":null})");
  EXPECT_FALSE(n.HasList());
  auto one = Read<CreateSecretForbiddenResponse>(R"({"list":[{"identity":"i","brokered":true}]})");
  // The size is asserted, not just expected, so the test stops before the index below could reach
  // past an empty list.
  ASSERT_EQ(one.GetList().size(), 1u);
  EXPECT_TRUE(one.GetList()[0].GetBrokered());
  CreateSecretForbiddenResponse wrong;
  // An object in place of the list fails the read, unlike null, which only means absent.
  EXPECT_FALSE(Unmarshal(R"({"list":{}})", wrong).has_value());
}

}  // namespace
}  // namespace xrm
