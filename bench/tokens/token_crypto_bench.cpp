// The cryptography of one token per credential kind, on the bare
// primitives with every key and algorithm object made in advance: verify the
// credential's signature (and, for API keys, the secret's HMAC-SHA3-256),
// then sign a token-sized payload with Ed25519. Nothing of ours runs here:
// this is the floor of the service's CPU per token.
#include <benchmark/benchmark.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <sodium.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct MacFree {
  void operator()(EVP_MAC* m) const { EVP_MAC_free(m); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_token_crypto: %s failed\n", what);
  std::abort();
}

// The signing inputs of a workload JWT and of an issued token: the sizes the
// service sees, which bench/tokens/run reads off each case's own credential and
// token (BRX_JWT_SIGNING_INPUT, BRX_TOKEN_SIGNING_INPUT, in bytes). An issued
// token's header carries the connection's proof, so its input is about 1 KB.
std::size_t SizeFromEnv(const char* name, std::size_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  char* end = nullptr;
  unsigned long n = std::strtoul(v, &end, 10);
  if (*end != '\0' || n == 0 || n > (1u << 20)) {
    std::fprintf(stderr, "bench_token_crypto: %s must be a size in bytes\n", name);
    std::exit(2);
  }
  return n;
}
const std::string kJwtInput(SizeFromEnv("BRX_JWT_SIGNING_INPUT", 260), 'j');
const std::string kTokenPayload(SizeFromEnv("BRX_TOKEN_SIGNING_INPUT", 1000), 't');
const std::string kApiKeyInput(120, 'k');

Pkey Generate(const char* type, const char* arg) {
  EVP_PKEY* p = nullptr;
  if (std::string(type) == "RSA") {
    p = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else {
    p = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", arg);
  }
  if (p == nullptr) Die("key generation");
  return Pkey(p);
}

std::vector<unsigned char> SignDigest(EVP_PKEY* key, const std::string& input) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t n = 0;
  if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &n,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    Die("sign");
  }
  std::vector<unsigned char> sig(n);
  if (EVP_DigestSign(ctx.get(), sig.data(), &n,
                     reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    Die("sign");
  }
  sig.resize(n);
  return sig;
}

void VerifyDigest(EVP_PKEY* key, const std::string& input, const std::vector<unsigned char>& sig) {
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha256(), nullptr, key) != 1 ||
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size()) != 1) {
    Die("verify");
  }
}

struct Ed25519 {
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk{};
  Ed25519() { crypto_sign_keypair(pk.data(), sk.data()); }
  std::array<unsigned char, crypto_sign_BYTES> Sign(const std::string& m) const {
    std::array<unsigned char, crypto_sign_BYTES> sig{};
    crypto_sign_detached(sig.data(), nullptr, reinterpret_cast<const unsigned char*>(m.data()),
                         m.size(), sk.data());
    return sig;
  }
  void Verify(const std::string& m, const std::array<unsigned char, crypto_sign_BYTES>& sig) const {
    if (crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(m.data()),
                                    m.size(), pk.data()) != 0) {
      Die("Ed25519 verify");
    }
  }
};

const Ed25519& Issuer() {
  static const Ed25519 k;
  return k;
}

void SignToken() { benchmark::DoNotOptimize(Issuer().Sign(kTokenPayload)); }

void BM_TokenJwt(benchmark::State& state, const char* type, const char* curve) {
  Pkey key = Generate(type, curve);
  auto sig = SignDigest(key.get(), kJwtInput);
  for (auto _ : state) {
    VerifyDigest(key.get(), kJwtInput, sig);
    SignToken();
  }
}
BENCHMARK_CAPTURE(BM_TokenJwt, RS256, "RSA", "");
BENCHMARK_CAPTURE(BM_TokenJwt, ES256, "EC", "P-256");

void BM_TokenApiKey(benchmark::State& state) {
  Ed25519 connection;
  auto sig = connection.Sign(kApiKeyInput);
  std::unique_ptr<EVP_MAC, MacFree> mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  std::array<unsigned char, 32> pepper{};
  std::array<unsigned char, 32> secret{};
  char digest[] = "SHA3-256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  for (auto _ : state) {
    connection.Verify(kApiKeyInput, sig);
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx(EVP_MAC_CTX_new(mac.get()));
    std::array<unsigned char, 32> out{};
    size_t n = 0;
    if (EVP_MAC_init(ctx.get(), pepper.data(), pepper.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), secret.data(), secret.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &n, out.size()) != 1) {
      Die("HMAC");
    }
    benchmark::DoNotOptimize(out);
    SignToken();
  }
}
BENCHMARK(BM_TokenApiKey);

void BM_SignTokenOnly(benchmark::State& state) {
  for (auto _ : state) SignToken();
}
BENCHMARK(BM_SignTokenOnly);

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) Die("sodium_init");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
