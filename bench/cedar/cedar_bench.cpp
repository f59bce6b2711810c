// Parsing and evaluating a typical connection policy, as the token path
// does for every request, side by side with the Ed25519 signature of a
// token-sized message that the same request pays for.
#include <benchmark/benchmark.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "platform/cedar/authorizer.h"

namespace {

namespace cedar = brenvix::cedar;

constexpr const char* kPolicy = R"(@id("bvxat-policy")
permit(principal, action == Action::"getBVXAT", resource)
  when { principal.iss == "https://token.actions.githubusercontent.com" }
  when { principal.repository like "acme/*" && principal.ref == "refs/heads/main" }
  unless { principal.environment == "sandbox" };
)";

const std::map<std::string, std::string> kClaims = {
    {"iss", "https://token.actions.githubusercontent.com"},
    {"sub", "repo:acme/payments:ref:refs/heads/main"},
    {"aud", "https://brenvix.example.com"},
    {"repository", "acme/payments"},
    {"ref", "refs/heads/main"},
    {"environment", "production"},
    {"actor", "octocat"},
    {"workflow", "deploy"},
};

// What the policy check does per request: parse, build the set and the one
// entity, decide.
bool ParseAndEvaluate() {
  auto policy = cedar::Policy::Parse(kPolicy);
  if (!policy) return false;
  cedar::PolicySet set;
  if (!set.Add("bvxat-policy", *policy)) return false;
  cedar::Request req{{"Workload", "repo:acme/payments:ref:refs/heads/main"},
                     {"Action", "getBVXAT"},
                     {"WorkloadConnection", "team-1/connections/workloads/conn-1"},
                     {}};
  std::vector<cedar::Entity> store;
  store.push_back(cedar::Entity{req.principal, cedar::StringAttributes(kClaims), {}, {}});
  auto entities = cedar::Entities::Make(std::move(store));
  if (!entities) return false;
  return cedar::IsAuthorized(req, set, *entities).decision == cedar::Decision::kAllow;
}

void BM_CedarParseAndEvaluate(benchmark::State& state) {
  if (!ParseAndEvaluate()) state.SkipWithError("the policy does not allow the request");
  for (auto _ : state) benchmark::DoNotOptimize(ParseAndEvaluate());
}
BENCHMARK(BM_CedarParseAndEvaluate);

void BM_CedarParseOnly(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(cedar::Policy::Parse(kPolicy));
}
BENCHMARK(BM_CedarParseOnly);

void BM_Ed25519SignToken(benchmark::State& state) {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk;
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk;
  crypto_sign_keypair(pk.data(), sk.data());
  // A compact JWS signing input of an access token is about this long.
  std::vector<unsigned char> message(640, 'a');
  std::array<unsigned char, crypto_sign_BYTES> sig;
  for (auto _ : state) {
    crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), sk.data());
    benchmark::DoNotOptimize(sig);
  }
}
BENCHMARK(BM_Ed25519SignToken);

// Keeps each benchmark's time per iteration for the closing comparison.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& r : runs) {
      if (r.error_occurred) continue;
      // With repetitions, the mean stands for the benchmark.
      bool mean = r.run_type == Run::RT_Aggregate && r.aggregate_name == "mean";
      if (r.run_type != Run::RT_Iteration && !mean) continue;
      ns_[r.run_name.function_name] =
          r.GetAdjustedCPUTime() * 1e9 / benchmark::GetTimeUnitMultiplier(r.time_unit);
    }
  }
  double Ns(const std::string& name) const {
    auto it = ns_.find(name);
    return it == ns_.end() ? 0 : it->second;
  }

 private:
  std::map<std::string, double> ns_;
};

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) return 1;
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  double cedar = reporter.Ns("BM_CedarParseAndEvaluate");
  double sign = reporter.Ns("BM_Ed25519SignToken");
  if (cedar > 0 && sign > 0) {
    std::printf(
        "\ncedar parse+evaluate: %.0f ns   ed25519 sign: %.0f ns   ratio cedar/sign: %.3f\n", cedar,
        sign, cedar / sign);
  }
  benchmark::Shutdown();
  return 0;
}
