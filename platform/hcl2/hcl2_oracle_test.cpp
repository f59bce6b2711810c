// Checks the parser against HashiCorp's HCL v2 parser (the npm package
// @cdktf/hcl2json, run under node) over a corpus of mapping-file-like
// documents: both must accept the same files and read the same structure.
// The reference writes literal "${" and "%{" escaped as "$${" and "%%{", and
// every expression that is not a plain constant as its source text, so the
// corpus keeps to constants (variables and functions are checked apart).
#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/hcl2/hcl2.h"
#include "platform/testing/oracle_corpus.h"
#include "platform/testing/reference_run.h"

namespace brenvix::hcl2 {
namespace {

namespace fs = std::filesystem;

std::string Reescape(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if ((s[i] == '$' || s[i] == '%') && i + 1 < s.size() && s[i + 1] == '{') out += s[i];
    out += s[i];
  }
  return out;
}

nlohmann::json ToJson(const Value& v) {
  if (v.IsNull()) return nullptr;
  if (const auto* b = v.As<bool>()) return *b;
  if (const auto* n = v.As<Number>())
    return n->is_int ? nlohmann::json(n->i) : nlohmann::json(n->d);
  if (const auto* s = v.As<std::string>()) return Reescape(*s);
  if (const auto* t = v.As<Tuple>()) {
    nlohmann::json j = nlohmann::json::array();
    for (const Value& e : *t) j.push_back(ToJson(e));
    return j;
  }
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, e] : *v.As<Object>()) j[k] = ToJson(e);
  return j;
}

// The reference's shape: attributes by name; blocks by type, then by each
// label, then a list of bodies.
nlohmann::json ToJson(const Body& body, std::string& error) {
  nlohmann::json j = nlohmann::json::object();
  for (const Attribute& a : body.attributes) {
    Diagnostics diags;
    Value v = Evaluate(*a.expr, diags);
    if (diags.HasErrors()) error = diags.Error();
    j[a.name] = ToJson(v);
  }
  for (const Block& b : body.blocks) {
    nlohmann::json* slot = &j[b.type];
    for (const std::string& label : b.labels) slot = &(*slot)[label];
    if (slot->is_null()) *slot = nlohmann::json::array();
    slot->push_back(ToJson(*b.body, error));
  }
  return j;
}

TEST(Hcl2OracleTest, CorpusMatchesReferenceParser) {
  const fs::path src = BRX_SOURCE_DIR;
  const fs::path corpus = src / "platform/hcl2/testdata/corpus";
  const auto run = brenvix::testsupport::RunNodeReference(
      src / "platform/hcl2/testdata/oracle.js", corpus, src / "tests/node_modules/@cdktf/hcl2json");
  if (!run.skip.empty()) GTEST_SKIP() << run.skip;
  ASSERT_EQ(run.error, "");
  const auto counts = brenvix::testsupport::CheckCorpus(
      corpus, run.answer,
      [](const std::string& name, const std::string& text, const nlohmann::json& ref) {
        auto ours = Parse(text, name);
        if (!ref["ok"].get<bool>()) {
          EXPECT_FALSE(ours) << "accepted, reference refused with " << ref["error"];
          return;
        }
        ASSERT_TRUE(ours) << "refused with " << ours.error().Message();
        std::string eval_error;
        const nlohmann::json got = ToJson(ours->body, eval_error);
        EXPECT_EQ(eval_error, "");
        EXPECT_EQ(got, ref["json"]) << "ours: " << got.dump() << "\nref:  " << ref["json"].dump();
      });
  EXPECT_GT(counts.files, 30);
  EXPECT_GT(counts.accepted, 15);
}

}  // namespace
}  // namespace brenvix::hcl2
