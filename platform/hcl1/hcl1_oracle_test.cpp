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

using brenvix::testsupport::ReadFile;

TEST(Hcl1OracleTest, CorpusMatchesReferenceParser) {
  const fs::path src = BRX_SOURCE_DIR;
  const fs::path corpus = src / "platform/hcl1/testdata/corpus";
  const auto run = brenvix::testsupport::RunNodeReference(
      src / "platform/hcl1/testdata/oracle.js", corpus, src / "tests/node_modules/js-hcl-parser");
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_EQ(run.error, "");
  const nlohmann::json& oracle = run.answer;

  int files = 0, accepted = 0;
  for (const auto& entry : fs::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    ASSERT_TRUE(oracle.contains(name));
    const auto& ref = oracle[name];
    const bool ref_ok = ref["ok"].get<bool>();
    // The file name records what the reference parser does with it.
    EXPECT_EQ(ref_ok, name.starts_with("ok_")) << "corpus name disagrees with the oracle";

    auto ours = Parse(ReadFile(entry.path()));
    ++files;
    if (!ref_ok) {
      EXPECT_FALSE(ours) << "accepted, reference refused with " << ref["error"];
      continue;
    }
    ++accepted;
    ASSERT_TRUE(ours) << "refused with " << ours.error().Message();
    const nlohmann::json want = nlohmann::json::parse(ref["json"].get<std::string>());
    EXPECT_EQ(ToJson(*ours), want) << "ours: " << ToJson(*ours).dump() << "\nref:  " << want.dump();
  }
  EXPECT_GT(files, 50);
  EXPECT_GT(accepted, 20);
}

}  // namespace
}  // namespace brenvix::hcl1
