// Test support: walks a corpus of documents that an independent reference
// parser accepts ("ok_*") or refuses ("bad_*") against that reference's
// answers (see reference_run.h), leaving the comparison of each reading to
// the test.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/testing/reference_run.h"

namespace brenvix::testsupport {

struct CorpusCounts {
  int files = 0;
  int accepted = 0;  // files the reference accepts
};

// For every file of `corpus`: the reference must have answered for it, and
// whether it accepted the file must agree with the file's name. Then
// `check(name, text, ref)` compares our reading of the file's text with the
// reference's answer `ref` (its "ok" says whether it accepted).
template <typename Check>
CorpusCounts CheckCorpus(const std::filesystem::path& corpus, const nlohmann::json& oracle,
                         Check check) {
  CorpusCounts counts;
  for (const auto& entry : std::filesystem::directory_iterator(corpus)) {
    const std::string name = entry.path().filename().string();
    SCOPED_TRACE(name);
    if (!oracle.contains(name)) {
      ADD_FAILURE() << "the reference gave no answer";
      continue;
    }
    const nlohmann::json& ref = oracle[name];
    const bool ref_ok = ref["ok"].get<bool>();
    // The file name records what the reference parser does with it.
    EXPECT_EQ(ref_ok, name.starts_with("ok_")) << "corpus name disagrees with the oracle";
    ++counts.files;
    if (ref_ok) ++counts.accepted;
    check(name, ReadFile(entry.path()), ref);
  }
  return counts;
}

}  // namespace brenvix::testsupport
