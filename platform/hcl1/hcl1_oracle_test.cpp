// Checks the parser against the reference HCL v1 parser (the npm package
// js-hcl-parser, run under node) over a corpus of accepted and refused
// documents: both must accept the same files and produce the same structure.
// The corpus keeps to 32-bit integers (the reference's JavaScript build has
// no larger ones) and to well-formed JSON (the reference accepts truncated
// JSON documents, which this parser refuses).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/hcl1/hcl1.h"
#include "platform/testing/oracle_corpus.h"
#include "platform/testing/reference_run.h"

namespace brenvix::hcl1 {
namespace {

namespace fs = std::filesystem;

nlohmann::json ToJson(const Value& v);

nlohmann::json ToJson(const Map& m) {
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : m) j[k] = ToJson(v);
  return j;
}

nlohmann::json ToJson(const Value& v) {
  return std::visit(
      [](const auto& x) -> nlohmann::json {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, List>) {
          nlohmann::json j = nlohmann::json::array();
          for (const auto& e : x) j.push_back(ToJson(e));
          return j;
        } else if constexpr (std::is_same_v<T, MapList>) {
          nlohmann::json j = nlohmann::json::array();
          for (const auto& m : x.maps) j.push_back(ToJson(m));
          return j;
        } else if constexpr (std::is_same_v<T, Map>) {
          return ToJson(x);
        } else {
          return nlohmann::json(x);
        }
      },
      v.get());
}

TEST(Hcl1OracleTest, CorpusMatchesReferenceParser) {
  const fs::path src = BRX_SOURCE_DIR;
  const fs::path corpus = src / "platform/hcl1/testdata/corpus";
  const auto run = brenvix::testsupport::RunNodeReference(
      src / "platform/hcl1/testdata/oracle.js", corpus, src / "tests/node_modules/js-hcl-parser");
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_EQ(run.error, "");
  const auto counts = brenvix::testsupport::CheckCorpus(
      corpus, run.answer,
      [](const std::string&, const std::string& text, const nlohmann::json& ref) {
        auto ours = Parse(text);
        if (!ref["ok"].get<bool>()) {
          EXPECT_FALSE(ours) << "accepted, reference refused with " << ref["error"];
          return;
        }
        ASSERT_TRUE(ours) << "refused with " << ours.error().Message();
        const nlohmann::json want = nlohmann::json::parse(ref["json"].get<std::string>());
        EXPECT_EQ(ToJson(*ours), want)
            << "ours: " << ToJson(*ours).dump() << "\nref:  " << want.dump();
      });
  EXPECT_GT(counts.files, 50);
  EXPECT_GT(counts.accepted, 20);
}

}  // namespace
}  // namespace brenvix::hcl1
