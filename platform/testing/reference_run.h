// Test support: runs an independent reference implementation (a node script
// over a directory of inputs) and reads the JSON it prints, so that a test
// can compare our reading of each input with the reference's.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

namespace brenvix::testsupport {

struct ReferenceRun {
  // Set when the reference cannot run here (no node, package not
  // installed): the test skips with this text.
  std::string skip;
  // Set when it ran but printed no JSON: the test fails with this text.
  std::string error;
  nlohmann::json answer;
};

// node '<script>' '<corpus>' '<package>'; `package` is the folder of the npm
// package the script loads.
ReferenceRun RunNodeReference(const std::filesystem::path& script,
                              const std::filesystem::path& corpus,
                              const std::filesystem::path& package);

std::string ReadFile(const std::filesystem::path& path);

}  // namespace brenvix::testsupport
