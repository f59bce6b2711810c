// Test support: runs an independent JOSE implementation (testdata/oracle.py
// under the python3 first on PATH, or testdata/oracle.mjs under node with the
// npm packages of tests/) on a batch of operations.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::jose::testing {

enum class Oracle { kPython, kNode };

std::string_view Name(Oracle o);

// Sends `request_json` ({"ops":[...]}) and returns the oracle's answer
// ({"results":[...]}). A missing interpreter or package is an error, never a
// silent pass.
Result<std::string> RunOracle(Oracle oracle, std::string_view request_json);

}  // namespace brenvix::jose::testing
