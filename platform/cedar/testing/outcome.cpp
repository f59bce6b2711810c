/*
 * Puts one request to the engine and reduces the answer to an Outcome that can be compared,
 * printed or carried as JSON. Decide works in stages (parse, policy set, entities, authorization)
 * and returns at the first that fails, with that stage's message in detail. The JSON functions
 * keep what SameOutcome compares, but not detail in its original form.
 */
#include "platform/cedar/testing/outcome.h"

#include "platform/cedar/authorizer.h"

namespace brenvix::cedar::testing {

Outcome Decide(const CaseInput& c) {
  Outcome out;
  auto policy = Policy::Parse(c.policy);
  if (!policy) {
    out.detail = policy.error().Message();
    return out;
  }
  // Set before the later stages, so a failure in Add or Make gives a parsed Outcome with an empty
  // decision, which equals neither an "allow" nor a "deny".
  out.parsed = true;
  PolicySet set;
  if (auto added = set.Add("bvxat-policy", *policy); !added) {
    out.detail = added.error().Message();
    return out;
  }
  Request req{
      {"Workload", c.principal}, {"Action", "getBVXAT"}, {"WorkloadConnection", c.resource}, {}};
  auto entities = Entities::Make({Entity{req.principal, StringAttributes(c.attrs), {}, {}}});
  if (!entities) {
    out.detail = entities.error().Message();
    return out;
  }
  Response r = IsAuthorized(req, set, *entities);
  out.decision = std::string(ToString(r.decision));
  out.reasons = r.diagnostic.reasons;
  out.errors = !r.diagnostic.errors.empty();
  out.detail = r.diagnostic.ToString();
  return out;
}

bool SameOutcome(const Outcome& a, const Outcome& b) {
  if (a.parsed != b.parsed) return false;
  // Two refusals agree whatever their messages. Reasons are compared as vectors, so their order
  // counts.
  return !a.parsed || (a.decision == b.decision && a.reasons == b.reasons && a.errors == b.errors);
}

std::string Describe(const Outcome& o) {
  if (!o.parsed) return "parse error (" + o.detail + ")";
  std::string s = o.decision + " reasons=[";
  for (const auto& r : o.reasons) s += r + " ";
  return s + "] errors=" + (o.errors ? "yes" : "no") + " " + o.detail;
}

// at() throws on a missing key, so the defaults of CaseInput do not fill gaps in the JSON.
CaseInput CaseFromJson(const nlohmann::json& j) {
  CaseInput c;
  c.principal = j.at("principal").get<std::string>();
  c.resource = j.at("resource").get<std::string>();
  c.attrs = j.at("attrs").get<std::map<std::string, std::string>>();
  c.policy = j.at("policy").get<std::string>();
  return c;
}

nlohmann::json OutcomeToJson(const Outcome& o) {
  if (!o.parsed) return {{"parsed", false}, {"detail", o.detail}};
  // The reference lists its errors' messages; only whether there are any
  // is compared.
  nlohmann::json errors = nlohmann::json::array();
  if (o.errors) errors.push_back(o.detail);
  return {{"parsed", true}, {"decision", o.decision}, {"reasons", o.reasons}, {"errors", errors}};
}

Outcome OutcomeFromJson(const nlohmann::json& j) {
  Outcome o;
  o.parsed = j.at("parsed").get<bool>();
  if (o.parsed) {
    o.decision = j.at("decision").get<std::string>();
    o.reasons = j.at("reasons").get<std::vector<std::string>>();
    o.errors = !j.at("errors").empty();
    // Holds the dumped array, so "[]" when there were no errors.
    o.detail = j.at("errors").dump();
  } else {
    o.detail = j.value("detail", "");
  }
  return o;
}

}  // namespace brenvix::cedar::testing
