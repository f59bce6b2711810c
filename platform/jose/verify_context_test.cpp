// The verifiers each thread keeps: a kept verifier must never check a
// signature for a key or an algorithm other than its own, however keys come
// and go.
#include "platform/jose/verify_context.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/jose/jwk.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws.h"
#include "platform/jose/ossl.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

using Bytes = std::vector<unsigned char>;

// A signature by `key` (private) over `input` in its JOSE form.
std::string Sign(const Jwk& key, SignatureAlgorithm alg, std::string_view input) {
  const EVP_MD* md = alg == SignatureAlgorithm::kES384 ? EVP_sha384() : EVP_sha256();
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(
      EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, internal::JwkAccess::Data(key)->pkey.get()),
      1);
  if (alg == SignatureAlgorithm::kPS256) {
    EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
    EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST);
  }
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()), 1);
  Bytes sig(len);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &len, in, input.size()), 1);
  sig.resize(len);
  if (key.Type() != KeyType::kEc) return std::string(sig.begin(), sig.end());
  // DER to r||s.
  const unsigned char* p = sig.data();
  ossl::EcdsaSig parsed(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
  const int half = (key.Bits() + 7) / 8;
  std::string raw(2 * half, '\0');
  auto* out = reinterpret_cast<unsigned char*>(raw.data());
  BN_bn2binpad(ECDSA_SIG_get0_r(parsed.get()), out, half);
  BN_bn2binpad(ECDSA_SIG_get0_s(parsed.get()), out + half, half);
  return raw;
}

Status Verify(SignatureAlgorithm alg, const Jwk& key, std::string_view input,
              const std::string& sig) {
  return VerifySignature(alg, key, input,
                         std::span(reinterpret_cast<const unsigned char*>(sig.data()), sig.size()));
}

struct Signed {
  Jwk key;  // public
  SignatureAlgorithm alg;
  std::string input, signature;
};

Signed MakeSigned(const Jwk& key, SignatureAlgorithm alg, std::string input) {
  std::string sig = Sign(key, alg, input);
  return Signed{key.PublicKey(), alg, std::move(input), std::move(sig)};
}

// Every signature verifies with its own key and algorithm only.
void ExpectOnlyOwnKeysVerify(const std::vector<Signed>& all) {
  for (std::size_t i = 0; i < all.size(); ++i) {
    for (std::size_t j = 0; j < all.size(); ++j) {
      if (all[i].alg != all[j].alg) continue;
      auto r = Verify(all[i].alg, all[j].key, all[i].input, all[i].signature);
      EXPECT_EQ(static_cast<bool>(r), i == j) << "signature " << i << " with key " << j;
    }
  }
}

// Keys of every kind of verifier a thread keeps, in turn: ECDSA (P-256,
// P-384), RSASSA-PKCS1-v1_5 and RSA-PSS.
std::vector<Signed> MixedKeys(std::size_t n) {
  std::vector<Signed> all;
  for (std::size_t i = 0; i < n; ++i) {
    const std::string input = "input " + std::to_string(i);
    switch (i % 4) {
      case 0:
        all.push_back(MakeSigned(*GenerateEc(Curve::kP256), SignatureAlgorithm::kES256, input));
        break;
      case 1:
        all.push_back(MakeSigned(*GenerateRsa(2048), SignatureAlgorithm::kRS256, input));
        break;
      case 2:
        all.push_back(MakeSigned(*GenerateEc(Curve::kP384), SignatureAlgorithm::kES384, input));
        break;
      default:
        all.push_back(MakeSigned(*GenerateRsa(2048), SignatureAlgorithm::kPS256, input));
        break;
    }
  }
  return all;
}

TEST(ThreadVerifyContexts, MoreKeysThanAThreadKeepsStayApart) {
  const std::vector<Signed> all = MixedKeys(internal::kThreadKeys + 4);
  // Round after round, so that every key's verifier is made, evicted and
  // made again.
  for (int round = 0; round < 3; ++round) ExpectOnlyOwnKeysVerify(all);
}

TEST(ThreadVerifyContexts, OneKeyKeepsAContextPerAlgorithm) {
  // RS256 and PS256 with one RSA key: a context set up for one padding
  // never checks the other.
  const Jwk rsa = *GenerateRsa(2048);
  const Jwk pub = rsa.PublicKey();
  const std::string pkcs1 = Sign(rsa, SignatureAlgorithm::kRS256, "x");
  const std::string pss = Sign(rsa, SignatureAlgorithm::kPS256, "x");
  for (int round = 0; round < 2; ++round) {
    EXPECT_TRUE(Verify(SignatureAlgorithm::kRS256, pub, "x", pkcs1));
    EXPECT_TRUE(Verify(SignatureAlgorithm::kPS256, pub, "x", pss));
    EXPECT_FALSE(Verify(SignatureAlgorithm::kPS256, pub, "x", pkcs1));
    EXPECT_FALSE(Verify(SignatureAlgorithm::kRS256, pub, "x", pss));
  }
}

TEST(ThreadVerifyContexts, AKeyReplacedIsNeverCheckedWithTheOldOnesContext) {
  // Each key is dropped once used, so that the next one may be made where
  // it was; the old key's signature must fail under the new one.
  Signed previous = MakeSigned(*GenerateEc(Curve::kP256), SignatureAlgorithm::kES256, "x");
  ASSERT_TRUE(Verify(previous.alg, previous.key, previous.input, previous.signature));
  for (int i = 0; i < 40; ++i) {
    const std::string old_signature = previous.signature;
    previous = MakeSigned(*GenerateEc(Curve::kP256), SignatureAlgorithm::kES256, "x");
    EXPECT_FALSE(Verify(previous.alg, previous.key, "x", old_signature)) << i;
    EXPECT_TRUE(Verify(previous.alg, previous.key, "x", previous.signature)) << i;
  }
}

TEST(ThreadVerifyContexts, ThreadsVerifyingAtOnceKeepTheirOwn) {
  const std::vector<Signed> all = MixedKeys(internal::kThreadKeys + 4);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (std::size_t n = 0; n < 60; ++n) {
        const std::size_t at = (static_cast<std::size_t>(t) * 7 + n) % all.size();
        const Signed& s = all[at];
        const Signed& other = all[(at + 4) % all.size()];  // the same kind, another key
        if (!Verify(s.alg, s.key, s.input, s.signature)) ++wrong;
        if (Verify(s.alg, other.key, s.input, s.signature)) ++wrong;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace brenvix::jose
