// Checks the parser against the reference HCL v1 parser (the npm package
// js-hcl-parser, run under node) over a corpus of accepted and refused
// documents: both must accept the same files and produce the same structure.
// The corpus keeps to 32-bit integers (the reference's JavaScript build has
// no larger ones) and to well-formed JSON (the reference accepts truncated
// JSON documents, which this parser refuses).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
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

// Levels of nesting in a decoded document: a block (each of its labels
// too), an object or a list is one level.
int Levels(const Map& m);
int Levels(const Value& v) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        int inner = 0;
        if constexpr (std::is_same_v<T, MapList>) {
          for (const Map& e : x.maps) inner = std::max(inner, Levels(e));
          return 1 + inner;
        } else if constexpr (std::is_same_v<T, List>) {
          for (const Value& e : x) inner = std::max(inner, Levels(e));
          return 1 + inner;
        } else if constexpr (std::is_same_v<T, Map>) {
          return 1 + Levels(x);
        } else {
          return 0;
        }
      },
      v.get());
}
int Levels(const Map& m) {
  int levels = 0;
  for (const auto& [k, v] : m) levels = std::max(levels, Levels(v));
  return levels;
}

std::string LabelledBlock(int labels, std::string_view body = "enabled = true") {
  std::string s = "group";
  for (int i = 0; i < labels; ++i) s += fmt::format(" \"l{}\"", i);
  return fmt::format("{} {{ {} }}\n", s, body);
}

// `n` blocks, each inside the one before, each with `labels` labels;
// `innermost` goes in the last.
std::string NestedBlocks(int n, int labels, std::string_view innermost = "") {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += "group";
    for (int j = 0; j < labels; ++j) s += fmt::format(" \"team-{}-{}\"", i, j);
    s += " {\nenabled = true\n";
  }
  s += innermost;
  for (int i = 0; i < n; ++i) s += "}\n";
  return s;
}

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "hcl1_oracle_test_XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }
  void Write(const std::string& name, const std::string& text) const {
    std::ofstream(path_ / name, std::ios::binary) << text;
  }

 private:
  fs::path path_;
};

// A label nests a block's body one level deeper in the decoded map, as a
// brace does, so labels count toward the same 500 levels: past them the
// document is refused, where the decoder's recursion would run out of stack
// (the reference's does too, near 330 levels with node's default stack).
// Up to them it reads as the reference reads it, given stack enough.
TEST(Hcl1OracleTest, LabelsCountTowardTheNestingBound) {
  std::string json_500;
  for (int i = 0; i < 500; ++i) json_500 += "{\"a\":";
  json_500 += "1" + std::string(500, '}');
  const struct {
    const char* name;
    std::string text;
    int levels;
  } cases[] = {
      {"1,000 labels on one block", LabelledBlock(1000), 1001},
      {"100,000 labels on one block", LabelledBlock(100000), 100001},
      {"480 nested labelled blocks", NestedBlocks(480, 1), 960},
      {"499 labels: at the bound", LabelledBlock(499), 500},
      {"498 labels: just under it", LabelledBlock(498), 499},
      {"500 labels: one past it", LabelledBlock(500), 501},
      {"250 nested labelled blocks: at the bound", NestedBlocks(250, 1), 500},
      {"a labelled block in the innermost", NestedBlocks(249, 1, LabelledBlock(1)), 500},
      {"a label more on it", NestedBlocks(249, 1, LabelledBlock(2)), 501},
      {"100 blocks of four labels", NestedBlocks(100, 4), 500},
      {"lists inside a labelled block",
       LabelledBlock(249, "x = " + std::string(251, '[') + "1" + std::string(251, ']')), 501},
      {"a list and an object in a labelled block",
       LabelledBlock(248, "x = " + std::string(250, '[') + "{ y = 1 }" + std::string(250, ']')),
       500},
      {"JSON objects at the bound, read as labels", json_500, 499},
  };
  // The documents within the bound, for the reference to read.
  TempDir dir;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    if (cases[i].levels <= 500) dir.Write(fmt::format("case_{}", i), cases[i].text);
  }
  const fs::path src = BRX_SOURCE_DIR;
  const auto run =
      brenvix::testsupport::RunNodeReference(src / "platform/hcl1/testdata/oracle.js", dir.path(),
                                             src / "tests/node_modules/js-hcl-parser");
  ASSERT_EQ(run.error, "");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    auto m = Parse(c.text);
    if (c.levels > 500) {
      ASSERT_FALSE(m);
      EXPECT_TRUE(m.error().Message().starts_with("At ")) << m.error().Message();
      EXPECT_NE(m.error().Message().find("nesting too deep"), std::string::npos)
          << m.error().Message();
      continue;
    }
    ASSERT_TRUE(m) << m.error().Message();
    EXPECT_EQ(Levels(*m), c.levels);
    if (!run.skip.empty()) continue;
    const nlohmann::json& ref = run.answer[fmt::format("case_{}", i)];
    ASSERT_TRUE(ref["ok"].get<bool>()) << ref["error"];
    EXPECT_EQ(ToJson(*m), nlohmann::json::parse(ref["json"].get<std::string>()));
  }
  if (!run.skip.empty()) GTEST_SKIP() << "not compared with the reference: " << run.skip;
}

}  // namespace
}  // namespace brenvix::hcl1
