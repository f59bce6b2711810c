// The JOSE layer on the token road: EdDSA signing of an access-token-sized
// JWS, and verification of a workload JWT for each signature algorithm
// (split, decode, header parse, key choice, signature), so that the `run`
// script can set them beside OpenSSL's own figures for the same primitives.
#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "platform/core/base64.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws.h"

namespace {

using brenvix::jose::Curve;
using brenvix::jose::Jwk;
using brenvix::jose::JwkSet;
using brenvix::jose::SignatureAlgorithm;

// Goes only into the signing benchmark; the tokens for verification carry a header built in
// FixtureFor, which also names a key id.
constexpr char kHeader[] = R"({"alg":"EdDSA","jwk_proof":"","typ":"JWT+BVXAT"})";
// The payload of the signing benchmark and of each fixture's token, so the verification figures
// differ by algorithm and not by payload size. The pieces are adjacent literals joined into one
// JSON text, so each piece but the last must end in its comma.
constexpr char kClaims[] =
    R"({"aud":["api.brenvo.example"],"brenvix.cid":"3f1c2b7e-6a8d-4c2e-9b1f-0d4e5a6b7c8d","brenvix.cn":"build-agents",)"
    R"("brenvix.tid":"9a8b7c6d-5e4f-4a3b-8c2d-1e0f9a8b7c6d","brenvix.tn":"acme","exp":1700000900,"iat":1700000000,)"
    R"("iss":"5b6c7d8e-9f0a-4b1c-8d2e-3f4a5b6c7d8e","jti":"0e1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b","nbf":1699999940,)"
    R"("sub":"bvx://acme/build-agents/system:serviceaccount:ci:runner"})";

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_jose: %s\n", what);
  std::abort();
}

std::string B64(std::string_view s) { return brenvix::base64::Encode(s, brenvix::base64::kRawUrl); }

// Signs with OpenSSL directly: the layer only verifies these algorithms.
std::string OpensslSign(SignatureAlgorithm alg, const Jwk& key, const std::string& input) {
  // Borrowed from the key, which keeps ownership; it must not be freed here.
  EVP_PKEY* pkey = brenvix::jose::internal::JwkAccess::Data(key)->pkey.get();
  const EVP_MD* md = nullptr;
  std::string_view name = brenvix::jose::Name(alg);
  // The digest follows the number in the name: PS384 and ES384 both take SHA-384. EdDSA matches no
  // suffix, and FixtureFor signs it by another road.
  if (name.ends_with("256")) md = EVP_sha256();
  if (name.ends_with("384")) md = EVP_sha384();
  if (name.ends_with("512")) md = EVP_sha512();
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  if (EVP_DigestSignInit(ctx, &pctx, md, nullptr, pkey) != 1) Die("sign init");
  // The padding can be set only after the init call, which creates pctx; ctx owns it, so it is not
  // freed on its own. Left alone, an RSA key signs with PKCS #1 v1.5, which is the RS form. The
  // salt is as long as the digest, 32 bytes for PS256.
  if (name.starts_with("PS")) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t len = 0;
  auto* in = reinterpret_cast<const unsigned char*>(input.data());
  // With no buffer the call only gives the largest size. An ECDSA signature in DER varies in
  // length, so the second call stores the true length and the resize below cuts the rest.
  EVP_DigestSign(ctx, nullptr, &len, in, input.size());
  std::string sig(len, '\0');
  if (EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len, in, input.size()) !=
      1)
    Die("sign");
  EVP_MD_CTX_free(ctx);
  sig.resize(len);
  if (!name.starts_with("ES")) return sig;
  // DER to r||s.
  const auto* p = reinterpret_cast<const unsigned char*>(sig.data());
  ECDSA_SIG* es = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size()));
  // JWS wants r and s at fixed width, while DER drops leading zeros. BN_bn2binpad pads on the left
  // to restore them: for P-521 each half is 66 bytes and the signature 132.
  std::size_t half = brenvix::jose::internal::CurveBytes(key.GetCurve());
  std::string raw(2 * half, '\0');
  BN_bn2binpad(ECDSA_SIG_get0_r(es), reinterpret_cast<unsigned char*>(raw.data()),
               static_cast<int>(half));
  BN_bn2binpad(ECDSA_SIG_get0_s(es), reinterpret_cast<unsigned char*>(raw.data() + half),
               static_cast<int>(half));
  ECDSA_SIG_free(es);
  return raw;
}

struct Fixture {
  JwkSet set;
  std::string token;
};

// Builds the key set and token for an algorithm on first use and keeps them, since the library may
// call a benchmark several times while it settles the iteration count. References into a std::map
// stay valid as other entries are added. The cache has no lock, so calls must not overlap.
const Fixture& FixtureFor(SignatureAlgorithm alg) {
  static std::map<SignatureAlgorithm, Fixture> cache;
  auto it = cache.find(alg);
  if (it != cache.end()) return it->second;
  std::string_view name = brenvix::jose::Name(alg);
  // ES512 pairs with P-521, the last branch; the 512 is the digest's size, not the curve's. The RS
  // and PS names share one RSA size.
  brenvix::Result<Jwk> key = name == "EdDSA" ? brenvix::jose::GenerateEd25519()
                             : name.starts_with("ES")
                                 ? brenvix::jose::GenerateEc(name == "ES256"   ? Curve::kP256
                                                             : name == "ES384" ? Curve::kP384
                                                                               : Curve::kP521)
                                 : brenvix::jose::GenerateRsa(2048);
  if (!key) Die("keygen");
  // The kid must equal the id given to the signing key in the set below.
  std::string header = R"({"alg":")" + std::string(name) + R"(","kid":"key-2","typ":"JWT"})";
  std::string input = B64(header) + "." + B64(kClaims);
  std::string token;
  if (alg == SignatureAlgorithm::kEdDSA) {
    token = *brenvix::jose::SignEdDSA(header, kClaims, *key);
  } else {
    // Signs the encoded header and claims joined by a dot, whereas SignEdDSA above takes them raw
    // and returns the whole token.
    token = input + "." + B64(OpensslSign(alg, *key, input));
  }
  // A realistic set: the signing key among others.
  JwkSet set({brenvix::jose::GenerateEd25519()->PublicKey().WithKeyId("key-1"),
              key->PublicKey().WithKeyId("key-2"),
              brenvix::jose::GenerateEd25519()->PublicKey().WithKeyId("key-3")});
  return cache.emplace(alg, Fixture{std::move(set), std::move(token)}).first->second;
}

void BM_SignEdDSA(benchmark::State& state) {
  // Made outside the loop, so key generation is not timed.
  Jwk key = *brenvix::jose::GenerateEd25519();
  for (auto _ : state) {
    auto token = brenvix::jose::SignEdDSA(kHeader, kClaims, key);
    benchmark::DoNotOptimize(token);
  }
}
BENCHMARK(BM_SignEdDSA);

void BM_Verify(benchmark::State& state, SignatureAlgorithm alg) {
  const Fixture& f = FixtureFor(alg);
  // Checked once before timing, because a verification that fails early would otherwise be
  // reported as a fast one.
  if (!brenvix::jose::VerifyJwsWithKeySet(f.token, f.set)) Die("fixture does not verify");
  for (auto _ : state) {
    auto r = brenvix::jose::VerifyJwsWithKeySet(f.token, f.set);
    benchmark::DoNotOptimize(r);
  }
}
// The second argument becomes part of the benchmark's name, as in BM_Verify/RS256. Keys are made
// only when a benchmark runs, so one that is filtered out costs nothing.
BENCHMARK_CAPTURE(BM_Verify, RS256, SignatureAlgorithm::kRS256);
BENCHMARK_CAPTURE(BM_Verify, RS384, SignatureAlgorithm::kRS384);
BENCHMARK_CAPTURE(BM_Verify, RS512, SignatureAlgorithm::kRS512);
BENCHMARK_CAPTURE(BM_Verify, PS256, SignatureAlgorithm::kPS256);
BENCHMARK_CAPTURE(BM_Verify, PS384, SignatureAlgorithm::kPS384);
BENCHMARK_CAPTURE(BM_Verify, PS512, SignatureAlgorithm::kPS512);
BENCHMARK_CAPTURE(BM_Verify, ES256, SignatureAlgorithm::kES256);
BENCHMARK_CAPTURE(BM_Verify, ES384, SignatureAlgorithm::kES384);
BENCHMARK_CAPTURE(BM_Verify, ES512, SignatureAlgorithm::kES512);
BENCHMARK_CAPTURE(BM_Verify, EdDSA, SignatureAlgorithm::kEdDSA);

}  // namespace

BENCHMARK_MAIN();
