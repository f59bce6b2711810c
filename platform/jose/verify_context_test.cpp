// The ECDSA signature form handed to OpenSSL, and the verification contexts
// each thread keeps: a kept context must never check a signature for a key
// or an algorithm other than its own, however keys come and go.
#include "platform/jose/verify_context.h"

#include <gtest/gtest.h>
#include <openssl/ecdsa.h>
#include <openssl/rsa.h>

#include <atomic>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/jose/ecdsa_der.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws.h"
#include "platform/jose/ossl.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

using Bytes = std::vector<unsigned char>;

// OpenSSL's own DER form of r||s.
Bytes OpenSslDer(const Bytes& raw) {
  const int half = static_cast<int>(raw.size() / 2);
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(raw.data(), half, nullptr);
  BIGNUM* s = BN_bin2bn(raw.data() + half, half, nullptr);
  EXPECT_EQ(ECDSA_SIG_set0(sig.get(), r, s), 1);
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  ossl::Buffer owner(der);
  return len > 0 ? Bytes(der, der + len) : Bytes();
}

TEST(EcdsaRawToDer, WritesWhatOpenSslWrites) {
  std::mt19937 rng(7);
  struct Pattern {
    const char* name;
    std::function<Bytes(std::size_t)> half;
  };
  auto filled = [](std::size_t n, unsigned char first, std::size_t zeros, unsigned char rest) {
    Bytes b(n, rest);
    for (std::size_t i = 0; i < zeros && i < n; ++i) b[i] = 0;
    if (zeros < n) b[zeros] = first;
    return b;
  };
  const Pattern patterns[] = {
      {"zero", [&](std::size_t n) { return Bytes(n, 0); }},
      {"one", [&](std::size_t n) { return filled(n, 1, n - 1, 0); }},
      {"top bit set", [&](std::size_t n) { return filled(n, 0x80, 0, 0x11); }},
      {"all ones", [&](std::size_t n) { return Bytes(n, 0xff); }},
      {"top bit clear", [&](std::size_t n) { return filled(n, 0x7f, 0, 0xff); }},
      {"a leading zero, then the top bit", [&](std::size_t n) { return filled(n, 0x80, 1, 0); }},
      {"leading zeros, then no top bit", [&](std::size_t n) { return filled(n, 0x01, 3, 0xff); }},
      {"random",
       [&](std::size_t n) {
         Bytes b(n);
         for (auto& c : b) c = static_cast<unsigned char>(rng());
         return b;
       }},
  };
  for (std::size_t size : {32u, 48u, 66u}) {
    for (const Pattern& r : patterns) {
      for (const Pattern& s : patterns) {
        SCOPED_TRACE(fmt::format("{} bytes: r {}, s {}", size, r.name, s.name));
        Bytes raw = r.half(size);
        Bytes s_half = s.half(size);
        raw.insert(raw.end(), s_half.begin(), s_half.end());
        std::array<unsigned char, internal::kMaxEcdsaDer> out;
        const std::size_t len = internal::EcdsaRawToDer(raw, out);
        EXPECT_EQ(Bytes(out.begin(), out.begin() + len), OpenSslDer(raw));
      }
    }
  }
}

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

TEST(ThreadVerifyContexts, MoreKeysThanAThreadKeepsStayApart) {
  std::vector<Signed> all;
  for (std::size_t i = 0; i < internal::kThreadKeys + 3; ++i) {
    all.push_back(MakeSigned(*GenerateEc(Curve::kP256), SignatureAlgorithm::kES256,
                             "input " + std::to_string(i)));
  }
  // Round after round, so that every key's context is made, evicted and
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
  std::vector<Signed> all;
  for (std::size_t i = 0; i < internal::kThreadKeys + 2; ++i) {
    all.push_back(MakeSigned(*GenerateEc(i % 2 == 0 ? Curve::kP256 : Curve::kP384),
                             i % 2 == 0 ? SignatureAlgorithm::kES256 : SignatureAlgorithm::kES384,
                             "input " + std::to_string(i)));
  }
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      for (int n = 0; n < 60; ++n) {
        const Signed& s = all[(t * 7 + n) % all.size()];
        const Signed& other = all[(t * 7 + n + 2) % all.size()];  // same curve, another key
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
