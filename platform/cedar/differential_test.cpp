// Runs every case of testdata/*.cases through this engine and through the
// reference Cedar engine (node + @cedar-policy/cedar-wasm) and compares parse
// acceptance, decision, reasons and whether evaluation errors were reported.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "platform/cedar/testing/outcome.h"

namespace brenvix::cedar {
namespace {

namespace fs = std::filesystem;

using testing::CaseInput;
using testing::Describe;
using testing::Outcome;

// The constructor sets default attributes for cases that give none; an attrs line replaces the
// whole map rather than adding to it.
struct Case : CaseInput {
  Case() {
    attrs = {{"sub", "alice"}, {"email", "alice@example.com"}, {"team", "eng"},
             {"n", "5"},       {"addr", "10.1.2.3"},           {"amount", "12.50"},
             {"empty", ""}};
  }
  std::string file;
  std::string name;
  // Written in the case's text where the policy holds a raw carriage
  // return, which a text file would not show.
  std::string cr_mark;
};

// Binary mode keeps line endings as they are in the file.
std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<Case> LoadCorpus(const fs::path& dir) {
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() == ".cases") files.push_back(entry.path());
  }
  // Directory order is unspecified; sorting gives the cases the same order on each run.
  std::sort(files.begin(), files.end());
  std::vector<Case> cases;
  for (const fs::path& file : files) {
    std::istringstream in(ReadFile(file));
    std::string line;
    Case* cur = nullptr;
    bool in_header = false;
    std::vector<std::string> body;
    // Joins the body lines with \n, without one at the end, and stores the result as the policy of
    // the current case. It has to run before the next case is pushed, because growing the vector
    // may move the cases and leave cur dangling.
    auto finish = [&] {
      if (!cur) return;
      std::string text;
      for (std::size_t i = 0; i < body.size(); ++i) text += (i ? "\n" : "") + body[i];
      if (!cur->cr_mark.empty()) {
        // Each mark shrinks to a single \r, and ++at resumes the search just after it.
        for (std::size_t at = 0; (at = text.find(cur->cr_mark, at)) != std::string::npos; ++at) {
          text.replace(at, cur->cr_mark.size(), "\r");
        }
      }
      cur->policy = text;
      body.clear();
    };
    while (std::getline(in, line)) {
      if (line.starts_with("== ")) {
        finish();
        cases.push_back(Case{});
        cur = &cases.back();
        cur->file = file.filename().string();
        cur->name = line.substr(3);
        in_header = true;
        continue;
      }
      // Text above the first heading of a file belongs to no case and is skipped.
      if (!cur) continue;
      if (in_header) {
        if (line == "--") {
          in_header = false;
          continue;
        }
        if (line.starts_with("attrs ")) {
          cur->attrs =
              nlohmann::json::parse(line.substr(6)).get<std::map<std::string, std::string>>();
          continue;
        }
        if (line.starts_with("principal ")) {
          cur->principal = line.substr(10);
          continue;
        }
        if (line.starts_with("resource ")) {
          cur->resource = line.substr(9);
          continue;
        }
        if (line.starts_with("cr ")) {
          cur->cr_mark = line.substr(3);
          continue;
        }
        // The first line that is no known header field ends the header and is itself policy text,
        // so "--" is optional. It is needed when a policy's own first line looks like a header
        // field.
        in_header = false;
      }
      body.push_back(line);
    }
    finish();
  }
  return cases;
}

// The reference engine's outcomes, or nullopt (with `why`) when it cannot run.
std::optional<std::vector<Outcome>> Oracle(const std::vector<Case>& cases, std::string* why) {
  fs::path root = BRX_SOURCE_DIR;
  fs::path module = root / "tests/node_modules/@cedar-policy/cedar-wasm";
  if (!fs::exists(module / "package.json")) {
    *why = "the reference engine is not installed (cd tests && npm ci)";
    return std::nullopt;
  }
  if (std::system("node --version > /dev/null 2>&1") != 0) {
    *why = "node is not on PATH";
    return std::nullopt;
  }
  // The answers carry no case names here and are matched by position, so the array keeps the order
  // of cases.
  nlohmann::json in = nlohmann::json::array();
  for (const Case& c : cases) {
    in.push_back({{"principal", c.principal},
                  {"resource", c.resource},
                  {"attrs", c.attrs},
                  {"policy", c.policy}});
  }
  // The process id keeps test processes running at the same time out of each other's files.
  fs::path tmp = fs::temp_directory_path() / ("cedar-oracle-" + std::to_string(::getpid()));
  // The input stream below sits in a block of its own so that it is closed, and the file complete,
  // before node reads it.
  fs::create_directories(tmp);
  { std::ofstream(tmp / "in.json") << in.dump(); }
  std::string cmd = "node '" + (root / "platform/cedar/testdata/oracle.js").string() + "' '" +
                    module.string() + "' < '" + (tmp / "in.json").string() + "' > '" +
                    (tmp / "out.json").string() + "'";
  int rc = std::system(cmd.c_str());
  // The output has to be read before the directory is removed, and both happen before the exit
  // code is looked at, so a failed run leaves no files behind.
  std::string text = ReadFile(tmp / "out.json");
  fs::remove_all(tmp);
  if (rc != 0) {
    *why = "the reference engine failed: exit " + std::to_string(rc);
    return std::nullopt;
  }
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an array and
  // is caught by the next test. The size must match too, or the comparison by index would pair the
  // wrong cases.
  auto results = nlohmann::json::parse(text, nullptr, false);
  if (!results.is_array() || results.size() != cases.size()) {
    *why = "the reference engine wrote an unexpected answer";
    return std::nullopt;
  }
  std::vector<Outcome> out;
  for (const auto& r : results) out.push_back(testing::OutcomeFromJson(r));
  return out;
}

TEST(CedarDifferentialTest, CorpusAgreesWithReferenceEngine) {
  std::vector<Case> cases = LoadCorpus(fs::path(BRX_SOURCE_DIR) / "platform/cedar/testdata");
  ASSERT_GT(cases.size(), 300u);
  std::string why;
  auto oracle = Oracle(cases, &why);
  if (!oracle) {
    const char* ci = std::getenv("CI");
    // In CI a reference engine that cannot run fails the test, so the comparison cannot silently
    // drop out; elsewhere it is skipped. Both macros return, so oracle holds a value below.
    if (ci && std::string(ci) == "true") FAIL() << why;
    GTEST_SKIP() << why;
  }
  int parse_errors = 0, allows = 0, evaluation_errors = 0;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    const Outcome& want = (*oracle)[i];
    Outcome got = testing::Decide(c);
    EXPECT_TRUE(testing::SameOutcome(got, want))
        << c.file << ": " << c.name << "\n  policy: " << c.policy
        << "\n  reference: " << Describe(want) << "\n  ours:      " << Describe(got);
    // The tallies follow the reference's outcomes, not ours, so they measure the corpus itself. A
    // case that is allowed while some policy failed to evaluate counts in both of the last two.
    parse_errors += !want.parsed;
    allows += want.parsed && want.decision == "allow";
    evaluation_errors += want.parsed && want.errors;
  }
  // The corpus must keep exercising all three outcomes.
  EXPECT_GT(parse_errors, 50);
  EXPECT_GT(allows, 50);
  EXPECT_GT(evaluation_errors, 50);
}

}  // namespace
}  // namespace brenvix::cedar
