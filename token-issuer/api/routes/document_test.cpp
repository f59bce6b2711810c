// The embedded OpenAPI document: its text, the document-path map and its
// loading, over a small document and a broken one.
#include "token-issuer/api/routes/document.h"

#include <gtest/gtest.h>

namespace brenvix::tokenissuer::api::routes {
namespace {

constexpr std::string_view kSmall = R"({
  "openapi": "3.0.3",
  "info": {"title": "Small", "version": "1.0.0"},
  "paths": {"/ping": {"get": {"operationId": "Ping", "responses": {"200": {"description": "ok"}}}}}
})";

TEST(EmbeddedDocumentTest, TextPathMapAndLoading) {
  const EmbeddedDocument doc(kSmall);
  EXPECT_EQ(doc.Raw(), kSmall);
  EXPECT_TRUE(doc.PathToRaw("").empty());
  auto one = doc.PathToRaw("document.json");
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.at("document.json")().value(), kSmall);

  auto loaded = doc.Load();
  ASSERT_TRUE(loaded) << loaded.error().Message();
  EXPECT_EQ((*loaded)->title(), "Small");
  EXPECT_NE(doc.Load().value().get(), loaded->get());  // afresh every call
  EXPECT_EQ(doc.Loaded().get(), doc.Loaded().get());   // once, then kept
}

TEST(EmbeddedDocumentDeathTest, ADocumentThatCannotLoadStopsTheProcess) {
  const EmbeddedDocument broken(R"({"openapi": )");
  EXPECT_FALSE(broken.Load());
  EXPECT_DEATH(broken.Loaded(), "cannot load OpenAPI document: ");
}

}  // namespace
}  // namespace brenvix::tokenissuer::api::routes
