// Test support: what this engine answers for one request of the token
// issuer's shape, in the terms the reference engine's answers are compared
// in (whether the policy parsed; the decision, its reasons, whether
// evaluation reported errors).
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace brenvix::cedar::testing {

// Principal Workload::"<principal>", action Action::"getBVXAT", resource
// WorkloadConnection::"<resource>", empty context, the policy under
// "bvxat-policy", one entity (the principal) with string attributes.
struct CaseInput {
  std::string principal = "alice";
  std::string resource = "team-1/connections/workloads/conn-1";
  std::map<std::string, std::string> attrs;
  std::string policy;
};

struct Outcome {
  bool parsed = false;
  std::string decision;  // "allow" or "deny" when parsed
  std::vector<std::string> reasons;
  bool errors = false;
  std::string detail;  // the parse error, or the diagnostic
};

Outcome Decide(const CaseInput& c);

// The two readings agree: both refuse the policy, or both parse it and
// give the same decision, reasons and presence of errors.
bool SameOutcome(const Outcome& a, const Outcome& b);

std::string Describe(const Outcome& o);

// The JSON forms the reference runner (testdata/oracle.js) reads and writes.
CaseInput CaseFromJson(const nlohmann::json& j);
nlohmann::json OutcomeToJson(const Outcome& o);
Outcome OutcomeFromJson(const nlohmann::json& j);

}  // namespace brenvix::cedar::testing
