// Checks the parser against the reference HCL v1 parser (the npm package
// js-hcl-parser, run under node) over a corpus of accepted and refused
// documents: both must accept the same files and produce the same structure.
// The corpus keeps to 32-bit integers (the reference's JavaScript build has
// no larger ones) and to well-formed JSON (the reference accepts truncated
// JSON documents, which this parser refuses).
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "platform/hcl1/hcl1.h"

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

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

bool NodeAvailable() { return std::system("node --version >/dev/null 2>&1") == 0; }

TEST(Hcl1OracleTest, CorpusMatchesReferenceParser) {
  const fs::path src = BRX_SOURCE_DIR;
  const fs::path corpus = src / "platform/hcl1/testdata/corpus";
  const fs::path script = src / "platform/hcl1/testdata/oracle.js";
  const fs::path package = src / "tests/node_modules/js-hcl-parser";
  if (!NodeAvailable()) GTEST_SKIP() << "node is not on PATH; the HCL v1 oracle cannot run";
  if (!fs::exists(package / "package.json")) {
    GTEST_SKIP() << "js-hcl-parser is not installed (run `npm ci` in tests/)";
  }

  const std::string cmd =
      "node '" + script.string() + "' '" + corpus.string() + "' '" + package.string() + "'";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(popen(cmd.c_str(), "r"), pclose);
  ASSERT_TRUE(pipe);
  std::string out;
  std::array<char, 4096> buf{};
  while (std::size_t n = std::fread(buf.data(), 1, buf.size(), pipe.get()))
    out.append(buf.data(), n);
  const nlohmann::json oracle = nlohmann::json::parse(out, nullptr, false);
  ASSERT_FALSE(oracle.is_discarded()) << "oracle output is not JSON: " << out.substr(0, 200);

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
