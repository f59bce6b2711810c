// RSASSA-PKCS1-v1_5 and ECDSA checks against OpenSSL's own EVP verification
// (the way this layer verified before it took the primitives directly): for
// genuine signatures and for every way a signature or its encoded block can
// be wrong, both must give the same verdict, and only genuine ones pass.
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/rsa.h>

#include <string>
#include <vector>

#include "platform/jose/jwk.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws.h"
#include "platform/jose/ossl.h"
#include "platform/jose/status.h"

namespace brenvix::jose {
namespace {

using Bytes = std::vector<unsigned char>;

constexpr std::string_view kInput = "eyJhbGciOiJSUzI1NiJ9.eyJzdWIiOiJhIn0";

const EVP_MD* DigestOf(SignatureAlgorithm alg) {
  switch (alg) {
    case SignatureAlgorithm::kRS384:
    case SignatureAlgorithm::kES384:
      return EVP_sha384();
    case SignatureAlgorithm::kRS512:
    case SignatureAlgorithm::kES512:
      return EVP_sha512();
    default:
      return EVP_sha256();
  }
}

Bytes Digest(SignatureAlgorithm alg, std::string_view input) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EXPECT_EQ(EVP_Digest(input.data(), input.size(), out.data(), &n, DigestOf(alg), nullptr), 1);
  out.resize(n);
  return out;
}

EVP_PKEY* Pkey(const Jwk& key) { return internal::JwkAccess::Data(key)->pkey.get(); }

// The DER form OpenSSL's EVP interface takes for r||s.
Bytes ToDer(const Bytes& raw) {
  const int half = static_cast<int>(raw.size() / 2);
  ossl::EcdsaSig sig(ECDSA_SIG_new());
  EXPECT_EQ(ECDSA_SIG_set0(sig.get(), BN_bin2bn(raw.data(), half, nullptr),
                           BN_bin2bn(raw.data() + half, half, nullptr)),
            1);
  unsigned char* der = nullptr;
  const int len = i2d_ECDSA_SIG(sig.get(), &der);
  ossl::Buffer owner(der);
  return len > 0 ? Bytes(der, der + len) : Bytes();
}

// OpenSSL's verdict on a JOSE signature (ECDSA: r||s) by EVP_DigestVerify.
bool EvpVerifies(const Jwk& key, SignatureAlgorithm alg, std::string_view input,
                 const Bytes& signature) {
  const Bytes sig = key.Type() == KeyType::kEc ? ToDer(signature) : signature;
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  EXPECT_EQ(EVP_DigestVerifyInit(ctx.get(), &pctx, DigestOf(alg), nullptr, Pkey(key)), 1);
  if (key.Type() == KeyType::kRsa) EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING);
  const int r =
      EVP_DigestVerify(ctx.get(), sig.data(), sig.size(),
                       reinterpret_cast<const unsigned char*>(input.data()), input.size());
  ERR_clear_error();
  return r == 1;
}

struct Case {
  std::string name;
  Bytes signature;
  bool valid = false;
};

void ExpectVerdicts(const Jwk& pub, SignatureAlgorithm alg, std::string_view input,
                    const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}-bit: {}", Name(alg), pub.Bits(), c.name));
    const bool evp = EvpVerifies(pub, alg, input, c.signature);
    EXPECT_EQ(evp, c.valid);
    auto ours = VerifySignature(alg, pub, input, c.signature);
    EXPECT_EQ(ours.has_value(), evp);
    if (!ours) {
      EXPECT_EQ(StatusOf(ours.error()), JoseStatus::kJwsSignatureInvalid);
    }
  }
}

// --- RSASSA-PKCS1-v1_5 ---

// The DER DigestInfo header that comes before each hash (RFC 8017, 9.2).
Bytes DigestInfoPrefix(SignatureAlgorithm alg, bool with_null = true) {
  const unsigned char id = alg == SignatureAlgorithm::kRS256   ? 0x01
                           : alg == SignatureAlgorithm::kRS384 ? 0x02
                                                               : 0x03;
  const unsigned char hash_len = alg == SignatureAlgorithm::kRS256   ? 0x20
                                 : alg == SignatureAlgorithm::kRS384 ? 0x30
                                                                     : 0x40;
  Bytes oid = {0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, id};
  Bytes algid = {0x30, static_cast<unsigned char>(oid.size() + (with_null ? 2 : 0))};
  algid.insert(algid.end(), oid.begin(), oid.end());
  if (with_null) algid.insert(algid.end(), {0x05, 0x00});
  Bytes out = {0x30, static_cast<unsigned char>(algid.size() + 2 + hash_len)};
  out.insert(out.end(), algid.begin(), algid.end());
  out.insert(out.end(), {0x04, hash_len});
  return out;
}

// 00 01 FF..FF 00 || t, `k` bytes in all.
Bytes EncodedBlock(std::size_t k, const Bytes& t) {
  Bytes em(k, 0xff);
  em[0] = 0x00;
  em[1] = 0x01;
  em[k - t.size() - 1] = 0x00;
  std::copy(t.begin(), t.end(), em.end() - static_cast<std::ptrdiff_t>(t.size()));
  return em;
}

Bytes Concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The RSA private operation on `block` as a number: the signature whose
// public operation gives `block` back.
Bytes RawSign(const Jwk& priv, const Bytes& block) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new(Pkey(priv), nullptr));
  EXPECT_EQ(EVP_PKEY_sign_init(ctx.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING), 1);
  std::size_t len = block.size();
  Bytes sig(len);
  EXPECT_EQ(EVP_PKEY_sign(ctx.get(), sig.data(), &len, block.data(), block.size()), 1);
  sig.resize(len);
  return sig;
}

// The modulus as k big-endian bytes.
Bytes Modulus(const Jwk& key) {
  BIGNUM* n = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(Pkey(key), "n", &n), 1);
  ossl::Bn owner(n);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(n)));
  BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
  return out;
}

// `b` as a number plus `delta` (-1, 0 or 1), same length.
Bytes Plus(Bytes b, int delta) {
  if (delta > 0) {
    for (auto it = b.rbegin(); it != b.rend() && ++*it == 0; ++it) {
    }
  } else if (delta < 0) {
    for (auto it = b.rbegin(); it != b.rend() && (*it)-- == 0; ++it) {
    }
  }
  return b;
}

std::vector<Case> RsaCases(const Jwk& priv, SignatureAlgorithm alg, std::string_view input) {
  const std::size_t k = static_cast<std::size_t>((priv.Bits() + 7) / 8);
  const Bytes h = Digest(alg, input);
  const Bytes prefix = DigestInfoPrefix(alg);
  const Bytes t = Concat(prefix, h);
  const Bytes em = EncodedBlock(k, t);
  const Bytes genuine = RawSign(priv, em);
  const Bytes n = Modulus(priv);
  auto signed_block = [&](Bytes block) { return RawSign(priv, block); };

  std::vector<Case> cases = {{"genuine", genuine, true}};
  auto add = [&](std::string name, Bytes sig) {
    cases.push_back({std::move(name), std::move(sig)});
  };
  add("empty", {});
  add("one byte short", Bytes(genuine.begin() + 1, genuine.end()));
  add("a zero byte in front", Concat({0x00}, genuine));
  add("a byte too many", Concat(genuine, {0x00}));
  add("zero", Bytes(k, 0x00));
  add("one", Plus(Bytes(k, 0x00), 1));
  add("n - 1", Plus(n, -1));
  add("n", n);
  add("n + 1", Plus(n, 1));
  add("all ones", Bytes(k, 0xff));
  add("genuine + n", [&] {
    // The same residue written as a number past the modulus, when it fits.
    BIGNUM* s = BN_bin2bn(genuine.data(), static_cast<int>(k), nullptr);
    BIGNUM* m = BN_bin2bn(n.data(), static_cast<int>(k), nullptr);
    BN_add(s, s, m);
    Bytes out(k, 0xff);
    if (BN_num_bytes(s) <= static_cast<int>(k)) BN_bn2binpad(s, out.data(), static_cast<int>(k));
    BN_free(s);
    BN_free(m);
    return out;
  }());
  for (unsigned char lead : {0x01, 0x80}) {
    Bytes b = em;
    b[0] = lead;
    if (lead < n[0]) add(fmt::format("leading byte {:#04x}", lead), signed_block(b));
  }
  for (unsigned char type : {0x00, 0x02, 0xff}) {
    Bytes b = em;
    b[1] = type;
    add(fmt::format("block type {:#04x}", type), signed_block(b));
  }
  const std::size_t separator = k - t.size() - 1;
  // Every padding byte of one size of modulus; for the others, their ends
  // and every 29th (private operations of long keys are slow).
  const bool every = k == 256;
  for (std::size_t i = 2; i < separator; ++i) {
    if (!every && i > 10 && i + 10 < separator && i % 29 != 0) continue;
    for (unsigned char v : {0x00, 0xfe}) {
      Bytes b = em;
      b[i] = v;
      add(fmt::format("padding byte {} is {:#04x}", i, v), signed_block(b));
    }
  }
  {
    Bytes b = em;
    b[separator] = 0x01;
    add("separator 0x01", signed_block(b));
    b[separator] = 0xff;
    add("no separator", signed_block(b));
  }
  for (std::size_t ps : {0u, 1u, 7u, 8u}) {
    // A short padding string, the room left before the DigestInfo filled.
    Bytes b(k, 0xab);
    b[0] = 0x00;
    b[1] = 0x01;
    std::fill(b.begin() + 2, b.begin() + 2 + static_cast<std::ptrdiff_t>(ps), 0xff);
    b[2 + ps] = 0x00;
    std::copy(t.begin(), t.end(), b.end() - static_cast<std::ptrdiff_t>(t.size()));
    add(fmt::format("{} padding bytes, then junk before the DigestInfo", ps), signed_block(b));
    // The DigestInfo right after a short padding string, junk after it.
    Bytes c(k, 0x00);
    c[1] = 0x01;
    std::fill(c.begin() + 2, c.begin() + 2 + static_cast<std::ptrdiff_t>(ps), 0xff);
    std::copy(t.begin(), t.end(), c.begin() + 3 + static_cast<std::ptrdiff_t>(ps));
    add(fmt::format("{} padding bytes, the DigestInfo, junk after", ps), signed_block(c));
  }
  add("DigestInfo without NULL parameters",
      signed_block(EncodedBlock(k, Concat(DigestInfoPrefix(alg, false), h))));
  add("the bare hash without a DigestInfo", signed_block(EncodedBlock(k, h)));
  for (SignatureAlgorithm other :
       {SignatureAlgorithm::kRS256, SignatureAlgorithm::kRS384, SignatureAlgorithm::kRS512}) {
    if (other == alg) continue;
    add(fmt::format("the DigestInfo of {}", Name(other)),
        signed_block(EncodedBlock(k, Concat(DigestInfoPrefix(other), Digest(other, input)))));
    add(fmt::format("the prefix of {} with this hash", Name(other)),
        signed_block(EncodedBlock(k, Concat(DigestInfoPrefix(other), h))));
  }
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (!every && i % 7 != 0 && i + 1 != t.size()) continue;
    Bytes changed = t;
    changed[i] ^= 0x01;
    add(fmt::format("DigestInfo byte {} changed", i), signed_block(EncodedBlock(k, changed)));
  }
  {
    Bytes b = em;
    b.erase(b.begin() + 2);  // one padding byte fewer, the block shifted left
    b.push_back(0x00);
    add("the block shifted by a byte", signed_block(b));
  }
  for (std::size_t i = 0; i < k; i += k / 8) {
    Bytes s = genuine;
    s[i] ^= 0x40;
    add(fmt::format("signature byte {} changed", i), s);
  }
  return cases;
}

// A private RSA key of exactly `bits` bits (any size OpenSSL makes).
Jwk RsaKey(int bits) {
  if (bits >= 2048 && bits % 8 == 0) return *GenerateRsa(bits);
  ossl::PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  EVP_PKEY* raw = nullptr;
  EXPECT_EQ(EVP_PKEY_keygen_init(gen.get()), 1);
  EXPECT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), bits), 1);
  EXPECT_EQ(EVP_PKEY_generate(gen.get(), &raw), 1);
  auto d = std::make_shared<internal::JwkData>();
  d->type = KeyType::kRsa;
  d->has_private = true;
  d->pkey = ossl::Share(ossl::Pkey(raw));
  d->bits = EVP_PKEY_get_bits(raw);
  return internal::JwkAccess::Make(std::move(d));
}

TEST(RsaPkcs1Check, AgreesWithOpenSslOnEveryBlock) {
  // Moduli of a whole number of bytes and one bit short of it (whose top
  // byte is below 0x80), and a size whose block is longer than any buffer
  // of 2048 bits.
  for (int bits : {2048, 2047, 3072, 4096}) {
    const Jwk priv = RsaKey(bits);
    ASSERT_EQ(priv.Bits(), bits);
    for (SignatureAlgorithm alg :
         {SignatureAlgorithm::kRS256, SignatureAlgorithm::kRS384, SignatureAlgorithm::kRS512}) {
      const auto cases = RsaCases(priv, alg, kInput);
      ExpectVerdicts(priv.PublicKey(), alg, kInput, cases);
      // A private key verifies the same way (its check is not kept).
      ExpectVerdicts(priv, alg, kInput, {cases[0], cases[cases.size() / 2]});
      // Another input under the genuine signature.
      ExpectVerdicts(priv.PublicKey(), alg, "other input", {{"another input", cases[0].signature}});
    }
  }
}

TEST(RsaPkcs1Check, SmallModulusCannotHoldTheBlock) {
  // 512 bits is 64 bytes: too short for 11 bytes of framing and a SHA-512
  // DigestInfo (83 bytes), long enough for SHA-256's (51 bytes).
  const Jwk priv = RsaKey(512);
  const Bytes t = Concat(DigestInfoPrefix(SignatureAlgorithm::kRS256),
                         Digest(SignatureAlgorithm::kRS256, kInput));
  const Bytes sig = RawSign(priv, EncodedBlock(64, t));
  ExpectVerdicts(priv.PublicKey(), SignatureAlgorithm::kRS256, kInput, {{"genuine", sig, true}});
  ExpectVerdicts(priv.PublicKey(), SignatureAlgorithm::kRS512, kInput,
                 {{"SHA-256 block under RS512", sig}, {"all ones", Bytes(64, 0xff)}});
}

// --- ECDSA ---

struct CurveCase {
  Curve curve;
  SignatureAlgorithm alg;
  int nid;
};

// A JOSE signature (r||s) by `priv` of `input`.
Bytes EcSign(const Jwk& priv, SignatureAlgorithm alg, std::string_view input) {
  ossl::MdCtx ctx(EVP_MD_CTX_new());
  EXPECT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, DigestOf(alg), nullptr, Pkey(priv)), 1);
  std::size_t len = 0;
  const auto* in = reinterpret_cast<const unsigned char*>(input.data());
  EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &len, in, input.size()), 1);
  Bytes der(len);
  EXPECT_EQ(EVP_DigestSign(ctx.get(), der.data(), &len, in, input.size()), 1);
  const unsigned char* p = der.data();
  ossl::EcdsaSig sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  const int half = static_cast<int>(internal::CurveBytes(priv.GetCurve()));
  Bytes raw(2 * static_cast<std::size_t>(half));
  BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), raw.data(), half);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), raw.data() + half, half);
  return raw;
}

Bytes Half(const Bytes& raw, bool second) {
  const std::size_t half = raw.size() / 2;
  return second ? Bytes(raw.begin() + static_cast<std::ptrdiff_t>(half), raw.end())
                : Bytes(raw.begin(), raw.begin() + static_cast<std::ptrdiff_t>(half));
}

// The group order as `size` big-endian bytes.
Bytes Order(int nid, std::size_t size) {
  std::unique_ptr<EC_GROUP, ossl::Deleter<EC_GROUP_free>> group(EC_GROUP_new_by_curve_name(nid));
  Bytes out(size);
  BN_bn2binpad(EC_GROUP_get0_order(group.get()), out.data(), static_cast<int>(size));
  return out;
}

// n - x, both `size` bytes.
Bytes OrderMinus(const Bytes& order, const Bytes& x) {
  BIGNUM* n = BN_bin2bn(order.data(), static_cast<int>(order.size()), nullptr);
  BIGNUM* v = BN_bin2bn(x.data(), static_cast<int>(x.size()), nullptr);
  BN_sub(n, n, v);
  Bytes out(order.size());
  BN_bn2binpad(n, out.data(), static_cast<int>(out.size()));
  BN_free(n);
  BN_free(v);
  return out;
}

TEST(EcdsaCheck, AgreesWithOpenSslOnEveryPair) {
  const CurveCase curves[] = {{Curve::kP256, SignatureAlgorithm::kES256, NID_X9_62_prime256v1},
                              {Curve::kP384, SignatureAlgorithm::kES384, NID_secp384r1},
                              {Curve::kP521, SignatureAlgorithm::kES512, NID_secp521r1}};
  for (const CurveCase& cc : curves) {
    const Jwk priv = *GenerateEc(cc.curve);
    const std::size_t size = internal::CurveBytes(cc.curve);
    const Bytes genuine = EcSign(priv, cc.alg, kInput);
    const Bytes r = Half(genuine, false), s = Half(genuine, true);
    const Bytes n = Order(cc.nid, size);
    const Bytes zero(size, 0x00), ones(size, 0xff);
    const Bytes one = Plus(zero, 1);
    std::vector<Case> cases = {
        {"genuine", genuine, true},
        // ECDSA admits both s and n - s; no low-s rule is added.
        {"s replaced by n - s", Concat(r, OrderMinus(n, s)), true},
        {"another signature of the same input", EcSign(priv, cc.alg, kInput), true},
    };
    auto add = [&](std::string name, const Bytes& a, const Bytes& b) {
      cases.push_back({std::move(name), Concat(a, b)});
    };
    add("r zero", zero, s);
    add("s zero", r, zero);
    add("both zero", zero, zero);
    add("r one", one, s);
    add("s one", r, one);
    add("r n", n, s);
    add("s n", r, n);
    add("r n - 1", Plus(n, -1), s);
    add("s n - 1", r, Plus(n, -1));
    add("r n + 1", Plus(n, 1), s);
    add("s n + 1", r, Plus(n, 1));
    add("r all ones", ones, s);
    add("s all ones", r, ones);
    add("r and s swapped", s, r);
    add("r replaced by n - r", OrderMinus(n, r), s);
    for (std::size_t i = 0; i < size; ++i) {
      Bytes changed_r = r, changed_s = s;
      changed_r[i] ^= 0x01;
      changed_s[i] ^= 0x80;
      add(fmt::format("r byte {} changed", i), changed_r, s);
      add(fmt::format("s byte {} changed", i), r, changed_s);
    }
    ExpectVerdicts(priv.PublicKey(), cc.alg, kInput, cases);
    ExpectVerdicts(priv, cc.alg, kInput, {cases[0], cases[3]});
    ExpectVerdicts(priv.PublicKey(), cc.alg, "other input", {{"another input", genuine}});
    // The key of another curve refuses the algorithm before any check.
    for (const CurveCase& other : curves) {
      if (other.curve == cc.curve) continue;
      auto wrong = VerifySignature(other.alg, priv.PublicKey(), kInput, genuine);
      ASSERT_FALSE(wrong);
      EXPECT_EQ(StatusOf(wrong.error()), JoseStatus::kKeyAlgMismatch);
    }
  }
}

}  // namespace
}  // namespace brenvix::jose
