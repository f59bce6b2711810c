// The text and JSON primitives one issued token runs through, on inputs of
// its sizes: base64url of signatures and JWT parts, JSON quoting of a token,
// a request id and a claim name, reading an issue-token body, a JWT header
// and its claims, and writing an access token's claims. Each benchmark also
// reports the heap allocations it makes per operation.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "bench/core/allocation_count.h"
#include "platform/core/base64.h"
#include "platform/core/json_reader.h"
#include "platform/core/json_writer.h"
#include "platform/core/time_text.h"
#include "platform/core/uuid.h"

namespace {

namespace base64 = brenvix::base64;
namespace json = brenvix::json;

// Reports allocations per iteration when the benchmark ends.
class AllocationCounter {
 public:
  explicit AllocationCounter(benchmark::State& state)
      : state_(state), start_(brenvix::bench::AllocationCount()) {}
  ~AllocationCounter() {
    const auto made = brenvix::bench::AllocationCount() - start_;
    state_.counters["allocs/op"] =
        benchmark::Counter(static_cast<double>(made), benchmark::Counter::kAvgIterations);
  }

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

std::string RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

const std::string& JwtHeader() {
  static const std::string h = R"({"typ":"JWT","alg":"RS256","kid":"idp-rsa-jwt-rs256"})";
  return h;
}

const std::string& JwtClaims() {
  static const std::string c =
      R"({"iss":"https://idp.fake.invalid","sub":"system:serviceaccount:ci:builder",)"
      R"("aud":"brenvix","iat":1797462860,"nbf":1797462860,"exp":1797466460,)"
      R"("groups":["ci","builders"],"repository":"acme/widgets","ref":"refs/heads/main"})";
  return c;
}

// An RS256 workload JWT: header, claims and a 256-byte signature.
const std::string& Jwt() {
  static const std::string jwt = base64::Encode(JwtHeader(), base64::kRawUrl) + "." +
                                 base64::Encode(JwtClaims(), base64::kRawUrl) + "." +
                                 base64::Encode(RandomBytes(256, 1), base64::kRawUrl);
  return jwt;
}

// Encoding the parts of JWS texts: an Ed25519 signature (64 bytes), an RSA
// one (256), a claims set (about 600).
void BM_Base64Encode(benchmark::State& state) {
  const std::string data = RandomBytes(static_cast<std::size_t>(state.range(0)), 2);
  std::string out;
  AllocationCounter count(state);
  for (auto _ : state) {
    out.clear();
    base64::AppendEncoded(out, data, base64::kRawUrl);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * data.size()));
}
BENCHMARK(BM_Base64Encode)->Arg(64)->Arg(256)->Arg(600);

void BM_Base64Decode(benchmark::State& state) {
  const std::string text =
      base64::Encode(RandomBytes(static_cast<std::size_t>(state.range(0)), 3), base64::kRawUrl);
  AllocationCounter count(state);
  for (auto _ : state) {
    auto bytes = base64::Decode(text, base64::kRawUrl);
    benchmark::DoNotOptimize(bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Base64Decode)->Arg(64)->Arg(256)->Arg(600);

// Quoting as the writer does for a whole JWT, a request id and a claim name.
void BM_JsonQuote(benchmark::State& state) {
  const std::string inputs[] = {Jwt(), "0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b", "exp"};
  const std::string& s = inputs[state.range(0)];
  std::string out;
  AllocationCounter count(state);
  for (auto _ : state) {
    out.clear();
    json::AppendQuoted(out, s);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * s.size()));
  state.SetLabel(state.range(0) == 0 ? "jwt" : state.range(0) == 1 ? "uuid" : "key");
}
BENCHMARK(BM_JsonQuote)->DenseRange(0, 2);

// Reading the documents of a JWT request: its body, the JWT's header and
// its claims.
void BM_JsonParseDocument(benchmark::State& state) {
  const std::string inputs[] = {R"({"credential_type":"jwt","jwt":")" + Jwt() + R"("})",
                                JwtHeader(), JwtClaims()};
  const std::string& text = inputs[state.range(0)];
  AllocationCounter count(state);
  for (auto _ : state) {
    auto doc = json::ParseDocument(text);
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  state.SetLabel(state.range(0) == 0 ? "body" : state.range(0) == 1 ? "header" : "claims");
}
BENCHMARK(BM_JsonParseDocument)->DenseRange(0, 2);

// The claims of an access token, written in name order.
void BM_JsonWriteClaims(benchmark::State& state) {
  AllocationCounter count(state);
  for (auto _ : state) {
    json::Writer w;
    w.Reserve(512);
    // clang-format off
    w.BeginObject()
        .Key("aud").BeginArray().String("api.brenvo.example").EndArray()
        .Key("brenvix.cid").String("3f1c2b7e-6a8d-4c2e-9b1f-0d4e5a6b7c8d")
        .Key("brenvix.cn").String("build-agents")
        .Key("brenvix.tid").String("9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d")
        .Key("brenvix.tn").String("acme")
        .Key("exp").Int(1700000900)
        .Key("iat").Int(1700000000)
        .Key("iss").String("5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e")
        .Key("jti").String("0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b")
        .Key("nbf").Int(1699999940)
        .Key("sub").String("bvx://acme/build-agents/system:serviceaccount:ci:runner")
        .EndObject();
    // clang-format on
    benchmark::DoNotOptimize(w.str().data());
  }
}
BENCHMARK(BM_JsonWriteClaims);

void BM_NewUUIDChars(benchmark::State& state) {
  for (auto _ : state) {
    auto id = brenvix::NewUUIDChars();
    benchmark::DoNotOptimize(id);
  }
}
BENCHMARK(BM_NewUUIDChars);

void BM_FormatRFC3339(benchmark::State& state) {
  const auto t = brenvix::TimePoint(std::chrono::nanoseconds(1797462860123456789));
  AllocationCounter count(state);
  for (auto _ : state) {
    auto s = brenvix::text::FormatRFC3339(t, state.range(0) != 0);
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_FormatRFC3339)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
