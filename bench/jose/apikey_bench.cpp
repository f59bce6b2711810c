// The API key's cryptography around its primitives: parsing the key text,
// the Ed25519 check of its signature against a set of two keys, and the
// HMAC-SHA3-256 of its secret under the pepper, beside the same HMAC by a
// copy of a keyed OpenSSL MAC context per hash (the way it was taken
// before) and beside the bare Ed25519 verification, so that the `run`
// script can show each as a ratio of the same run.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws.h"
#include "token-issuer/authenticator/apikey/api_key.h"
#include "token-issuer/authenticator/apikey/secret_hash.h"

namespace {

namespace apikey = brenvix::authenticator::apikey;
namespace jose = brenvix::jose;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_jose_apikey: %s\n", what);
  std::abort();
}

struct Fixture {
  jose::Jwk signer = *jose::GenerateEd25519();
  jose::JwkSet set;
  std::string text;
  apikey::APIKey key;
  std::vector<unsigned char> pepper = std::vector<unsigned char>(32, 0x11);
};

const Fixture& TheFixture() {
  static const Fixture f = [] {
    Fixture f;
    f.key.KeyID = {1, 2, 3, 4, 5, 6, 7, 8};
    f.key.SecretVersion = 7;
    f.key.Secret.fill(0x5a);
    auto content = apikey::SignedContent(f.key);
    auto jws = jose::SignEdDSA(
        R"({"alg":"EdDSA"})",
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), f.signer);
    if (!jws) Die("sign");
    auto sig = brenvix::base64::Decode(jws->substr(jws->rfind('.') + 1), brenvix::base64::kRawUrl);
    std::copy(sig->begin(), sig->end(), f.key.Signature.begin());
    std::string payload(reinterpret_cast<const char*>(f.key.KeyID.data()), 8);
    for (int s = 24; s >= 0; s -= 8) payload.push_back(static_cast<char>(f.key.SecretVersion >> s));
    payload.append(reinterpret_cast<const char*>(f.key.Secret.data()), 32);
    payload.append(reinterpret_cast<const char*>(f.key.Signature.data()), 64);
    f.text =
        std::string(apikey::kPrefix) + brenvix::base64::Encode(payload, brenvix::base64::kRawUrl);
    // The signing key first, then one that is not tried.
    f.set = jose::JwkSet(
        {f.signer.PublicKey().WithKeyId("a"), jose::GenerateEd25519()->PublicKey().WithKeyId("b")});
    if (!apikey::ParseAPIKeyString(f.text) || !apikey::VerifySignature(f.key, f.set)) {
      Die("fixture does not verify");
    }
    return f;
  }();
  return f;
}

void BM_ParseAPIKey(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) {
    auto k = apikey::ParseAPIKeyString(f.text);
    benchmark::DoNotOptimize(k);
  }
}
BENCHMARK(BM_ParseAPIKey);

void BM_VerifyAPIKeySignature(benchmark::State& state) {
  const Fixture& f = TheFixture();
  for (auto _ : state) benchmark::DoNotOptimize(apikey::VerifySignature(f.key, f.set));
}
BENCHMARK(BM_VerifyAPIKeySignature);

// The primitive alone: libsodium's check of the signature over its input.
void BM_Ed25519VerifyBare(benchmark::State& state) {
  const Fixture& f = TheFixture();
  auto content = apikey::SignedContent(f.key);
  std::string input =
      apikey::JWSHeader() + "." +
      brenvix::base64::Encode(std::span<const unsigned char>(content), brenvix::base64::kRawUrl);
  const unsigned char* pub = jose::internal::JwkAccess::Data(f.signer)->ed_public.data();
  for (auto _ : state) {
    benchmark::DoNotOptimize(crypto_sign_verify_detached(
        f.key.Signature.data(), reinterpret_cast<const unsigned char*>(input.data()), input.size(),
        pub));
  }
}
BENCHMARK(BM_Ed25519VerifyBare);

void BM_SecretHash(benchmark::State& state) {
  const Fixture& f = TheFixture();
  auto hasher = apikey::SecretHasher::New(f.pepper);
  for (auto _ : state) benchmark::DoNotOptimize(hasher->Hash(f.key.Secret));
}
BENCHMARK(BM_SecretHash);

// The same MAC by a copy of a keyed EVP_MAC_CTX per hash.
void BM_SecretHashByMacCopy(benchmark::State& state) {
  const Fixture& f = TheFixture();
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* keyed = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA3-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  if (EVP_MAC_init(keyed, f.pepper.data(), f.pepper.size(), params) != 1) Die("mac init");
  std::array<unsigned char, 32> out;
  for (auto _ : state) {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_dup(keyed);
    std::size_t n = 0;
    EVP_MAC_update(ctx, f.key.Secret.data(), f.key.Secret.size());
    EVP_MAC_final(ctx, out.data(), &n, out.size());
    EVP_MAC_CTX_free(ctx);
    benchmark::DoNotOptimize(out);
  }
  EVP_MAC_CTX_free(keyed);
  EVP_MAC_free(mac);
}
BENCHMARK(BM_SecretHashByMacCopy);

}  // namespace

BENCHMARK_MAIN();
