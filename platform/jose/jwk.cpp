/*
 * Turns JSON Web Keys into checked key handles and back into public JSON, and makes fresh Ed25519,
 * RSA and EC keys. A parse picks a reader by "kty"; that reader decodes the base64url members into
 * a JwkData, builds and checks the key, and only a fully read JwkData is wrapped in a Jwk. RSA and
 * EC keys live in an OpenSSL EVP_PKEY, Ed25519 keys in byte buffers used with libsodium, and
 * symmetric keys in a plain secret buffer. Handles share their data, so changing a member such as
 * "kid" copies the data first and leaves other holders untouched.
 */
#include "platform/jose/jwk.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>
#include <sodium.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "platform/core/base64.h"
#include "platform/core/json_reader.h"
#include "platform/core/json_writer.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/ossl.h"
#include "platform/jose/status.h"

namespace brenvix::jose {

using internal::JwkAccess;
using internal::JwkData;

namespace {

constexpr std::size_t kMaxRsaBytes = 2048;  // 16384-bit modulus

// Keep key values out of `what`: these errors end up as the reasons of skipped keys, which are
// turned into log lines. The messages built here quote member names, key types, curves, sizes or
// OpenSSL's error text.
Error KeyError(JoseStatus s, std::string_view what) {
  return MakeError(s, fmt::format("jwk: {}", what));
}

// Key members are base64url without padding; padded text is read too, as
// some publishers write it.
std::optional<std::string> DecodeMember(std::string_view text) {
  // The unpadded form is tried first and the padded one only when that fails, so "AQ" and "AQ=="
  // both give the single byte 01.
  if (auto raw = base64::Decode(text, base64::kRawUrl)) return raw;
  return base64::Decode(text, base64::kUrl);
}

std::string B64(std::string_view bytes) { return base64::Encode(bytes, base64::kRawUrl); }

// Optional text member: absent gives "", present but not text fails.
Result<std::string> TextMember(const nlohmann::json& o, const char* name) {
  // An empty string and an absent member look the same to the caller, while a JSON null is present
  // and not text, so `"kid": null` fails the key.
  auto it = o.find(name);
  if (it == o.end()) return std::string();
  if (!it->is_string()) {
    return Fail(
        KeyError(JoseStatus::kJwkBadMember, fmt::format("member \"{}\" is not text", name)));
  }
  return it->get<std::string>();
}

// A required base64url member, decoded. Secrets are decoded straight into a
// wiped buffer by the caller's choice of `out`.
template <typename Out>
Status BytesMember(const nlohmann::json& o, const char* name, Out& out) {
  auto it = o.find(name);
  if (it == o.end()) {
    return Fail(KeyError(JoseStatus::kJwkBadMember, fmt::format("member \"{}\" is missing", name)));
  }
  if (!it->is_string()) {
    return Fail(
        KeyError(JoseStatus::kJwkBadMember, fmt::format("member \"{}\" is not text", name)));
  }
  // Taken by reference, so that no further copy of what may be a private value is made here.
  const std::string& text = it->get_ref<const std::string&>();
  auto decoded = DecodeMember(text);
  if (!decoded) {
    return Fail(
        KeyError(JoseStatus::kJwkBadMember, fmt::format("member \"{}\" is not base64url", name)));
  }
  // `out` is a std::string for public members and a wiped buffer for private ones; assign()
  // replaces whatever it held before.
  out.assign(decoded->begin(), decoded->end());
  // The decoder returns an ordinary string, which would leave a private value in freed memory, so
  // it is overwritten once `out` has its own copy.
  SecureWipe(decoded->data(), decoded->size());
  return {};
}

// Reads the bytes as an unsigned big-endian number, so leading zero bytes do not change the value.
// The result is null when OpenSSL cannot allocate, which callers test before use.
ossl::Bn ToBn(const unsigned char* p, std::size_t n) {
  return ossl::Bn(BN_bin2bn(p, static_cast<int>(n), nullptr));
}

// Big-endian bytes of a number, with zeros in front up to `pad_to`. A 31-byte coordinate padded to
// 32 gets one leading zero byte; without `pad_to` the result has the shortest length. Taking the
// larger of the two lengths means the buffer is never too short for BN_bn2binpad.
std::string BnBytes(const BIGNUM* bn, std::size_t pad_to = 0) {
  std::size_t n = static_cast<std::size_t>(BN_num_bytes(bn));
  std::size_t len = std::max(n, pad_to);
  std::string out(len, '\0');
  BN_bn2binpad(bn, reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(len));
  return out;
}

// Builds an OpenSSL key of the given type from the values pushed into `bld`, which must not be
// null. `selection` tells OpenSSL whether to import the public half or the whole pair. The result
// owns its key and no longer needs the builder or the pushed values.
Result<std::shared_ptr<EVP_PKEY>> FromData(const char* type, OSSL_PARAM_BLD* bld, int selection) {
  // The builder keeps only pointers to pushed numbers and strings, and their contents are copied
  // here, so callers must keep them alive up to this call.
  ossl::Params params(OSSL_PARAM_BLD_to_param(bld));
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, selection, params.get()) <= 0) {
    return Fail(KeyError(JoseStatus::kJwkInvalidKey,
                         fmt::format("cannot build {} key: {}", type, ossl::TakeErrors())));
  }
  return ossl::Share(ossl::Pkey(raw));
}

// With `has_private` set, OpenSSL tests that the two halves belong together; otherwise it tests
// the public half alone. The pairwise test does not replace the public one, which is why ParseEc
// runs both.
Status CheckKey(EVP_PKEY* pkey, bool has_private) {
  ossl::PkeyCtx ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return Fail(KeyError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
  int ok = has_private ? EVP_PKEY_pairwise_check(ctx.get()) : EVP_PKEY_public_check(ctx.get());
  // OpenSSL reports failure as 0 or as a negative number, so anything other than 1 counts as a bad
  // key.
  if (ok != 1) {
    // The returned text is dropped on purpose: the caller gets a fixed message instead of
    // OpenSSL's own.
    ossl::TakeErrors();
    return Fail(KeyError(JoseStatus::kJwkInvalidKey, has_private
                                                         ? "private and public halves do not match"
                                                         : "public key is not valid"));
  }
  return {};
}

// A public RSA key is checked by its shape: an odd modulus and an odd
// exponent above 1 below it. OpenSSL's full public check adds a Miller-Rabin
// round and a gcd with a product of small primes, milliseconds per key on the
// first request of each key set, which verifying a signature does not need.
Status CheckRsaPublic(const BIGNUM* n, const BIGNUM* e) {
  // Zero counts as even, so a zero modulus or exponent is refused by the first two tests, and an
  // exponent of 1, which would leave a message unchanged, by the third.
  if (!BN_is_odd(n) || !BN_is_odd(e) || BN_is_one(e) || BN_cmp(e, n) >= 0) {
    return Fail(KeyError(JoseStatus::kJwkInvalidKey, "public key is not valid"));
  }
  return {};
}

// Reads n and e, then the private members if there are any, collects them all in one builder and
// imports them in a single step. `d` is written only at the end, after the checks have passed.
Status ParseRsa(const nlohmann::json& o, JwkData& d) {
  std::string n, e;
  if (auto s = BytesMember(o, "n", n); !s) return s;
  if (auto s = BytesMember(o, "e", e); !s) return s;
  // The limits apply to decoded bytes, leading zeros included. The usual exponent "AQAB" decodes
  // to 01 00 01, which is 65537 in three bytes; eight bytes allow exponents up to 64 bits.
  if (n.empty() || n.size() > kMaxRsaBytes || e.empty() || e.size() > 8) {
    return Fail(KeyError(JoseStatus::kJwkBadMember, "RSA modulus or exponent out of range"));
  }
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  auto bn_n = ToBn(reinterpret_cast<const unsigned char*>(n.data()), n.size());
  auto bn_e = ToBn(reinterpret_cast<const unsigned char*>(e.data()), e.size());
  if (!bld || !bn_n || !bn_e ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn_n.get()) ||
      !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, bn_e.get())) {
    return Fail(KeyError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
  }
  // Private members: d alone, or d with the whole CRT set.
  static constexpr const char* kCrt[] = {"p", "q", "dp", "dq", "qi"};
  // Runs parallel to kCrt: entry i here is OpenSSL's name for member i there, so "qi" at index 4
  // goes with the coefficient. Reordering one list without the other would load values into the
  // wrong slots.
  static constexpr const char* kCrtParams[] = {
      OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2, OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  // They are read when FromData converts the builder, long after the loop below has ended. The
  // size of this vector later tells which form of private key was given.
  std::vector<ossl::Bn> keep;  // BIGNUMs must outlive the builder's use
  bool has_private = o.contains("d");
  if (has_private) {
    SecureBytes dv;
    if (auto s = BytesMember(o, "d", dv); !s) return s;
    keep.push_back(ToBn(dv.data(), dv.size()));
    if (!keep.back() ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_D, keep.back().get())) {
      return Fail(KeyError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
    }
    int present = 0;
    // Counts the CRT members so that only none or all five pass; a key with just p and q gives 2
    // and is refused.
    for (const char* m : kCrt) present += o.contains(m) ? 1 : 0;
    if (present != 0 && present != 5) {
      return Fail(
          KeyError(JoseStatus::kJwkBadMember, "RSA private key has only part of p, q, dp, dq, qi"));
    }
    if (present == 5) {
      for (int i = 0; i < 5; ++i) {
        SecureBytes v;
        if (auto s = BytesMember(o, kCrt[i], v); !s) return s;
        keep.push_back(ToBn(v.data(), v.size()));
        if (!keep.back() || !OSSL_PARAM_BLD_push_BN(bld.get(), kCrtParams[i], keep.back().get())) {
          return Fail(KeyError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
        }
      }
    }
  } else if (o.contains("p") || o.contains("q")) {
    // Reading such a key as a public one would silently drop the private factor it carries, so it
    // is refused.
    return Fail(KeyError(JoseStatus::kJwkBadMember, "RSA private key without \"d\""));
  }
  auto pkey = FromData("RSA", bld.get(), has_private ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY);
  if (!pkey) return Fail(pkey.error());
  if (has_private) {
    // A key given with its CRT set is checked whole; a bare d is checked
    // by its first use, but its public half must be usable on its own
    // (the key's public form is handed out).
    if (keep.size() == 6) {
      if (auto s = CheckKey(pkey->get(), true); !s) return s;
    } else if (auto s = CheckRsaPublic(bn_n.get(), bn_e.get()); !s) {
      return s;
    }
  } else if (auto s = CheckRsaPublic(bn_n.get(), bn_e.get()); !s) {
    return s;
  }
  d.type = KeyType::kRsa;
  d.has_private = has_private;
  // OpenSSL counts from the highest set bit of the modulus, so leading zero bytes in "n" do not
  // inflate the size, as n.size() * 8 would.
  d.bits = EVP_PKEY_get_bits(pkey->get());
  d.pkey = std::move(*pkey);
  return {};
}

// Maps "crv" to a curve, matching the names exactly, case included. It never returns kNone: an
// absent or empty name is reported as missing, an unknown one as unsupported. Each caller still
// has to refuse the curves that do not fit its key type.
Result<Curve> CurveMember(const nlohmann::json& o) {
  auto crv = TextMember(o, "crv");
  if (!crv) return Fail(crv.error());
  if (*crv == "P-256") return Curve::kP256;
  if (*crv == "P-384") return Curve::kP384;
  if (*crv == "P-521") return Curve::kP521;
  if (*crv == "Ed25519") return Curve::kEd25519;
  return Fail(KeyError(JoseStatus::kJwkUnsupportedCurve,
                       crv->empty() ? std::string("member \"crv\" is missing")
                                    : fmt::format("unsupported curve \"{}\"", *crv)));
}

Status ParseEc(const nlohmann::json& o, JwkData& d) {
  auto curve = CurveMember(o);
  if (!curve) return Fail(curve.error());
  if (*curve == Curve::kEd25519) {
    return Fail(KeyError(JoseStatus::kJwkUnsupportedCurve, "curve Ed25519 is not an EC curve"));
  }
  // Cannot be 0 here, since CurveMember yields no kNone and Ed25519 was turned away above.
  std::size_t size = internal::CurveBytes(*curve);
  std::string x, y;
  if (auto s = BytesMember(o, "x", x); !s) return s;
  if (auto s = BytesMember(o, "y", y); !s) return s;
  // Coordinates have a fixed width per curve, so leading zeros must be written out: a P-256 x sent
  // as 31 bytes is refused rather than padded.
  if (x.size() != size || y.size() != size) {
    return Fail(
        KeyError(JoseStatus::kJwkBadMember,
                 fmt::format("EC coordinates must be {} bytes for {}", size, Name(*curve))));
  }
  bool has_private = o.contains("d");
  std::shared_ptr<EVP_PKEY> pkey;
  if (!has_private) {
    // This call also checks that the point lies on the curve, so the public branch needs no check
    // of its own.
    auto pub = internal::EcPublicFromXY(*curve, x, y);
    if (!pub) return Fail(pub.error());
    pkey = std::move(*pub);
  } else {
    SecureBytes dv;
    if (auto s = BytesMember(o, "d", dv); !s) return s;
    if (dv.size() != size) {
      return Fail(
          KeyError(JoseStatus::kJwkBadMember,
                   fmt::format("EC private key must be {} bytes for {}", size, Name(*curve))));
    }
    // 0x04 marks an uncompressed point, followed by x and y at full width; for P-256 that makes 1
    // + 32 + 32 = 65 bytes. `point` has to stay in scope until FromData has run.
    std::string point = "\x04" + x + y;
    ossl::ParamBld bld(OSSL_PARAM_BLD_new());
    ossl::Bn priv = ToBn(dv.data(), dv.size());
    if (!bld || !priv ||
        !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME,
                                         internal::CurveGroupName(*curve), 0) ||
        !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                          point.size()) ||
        !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get())) {
      return Fail(KeyError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
    }
    auto built = FromData("EC", bld.get(), EVP_PKEY_KEYPAIR);
    if (!built) return Fail(built.error());
    // First the point itself is checked, then that d really produces it. Both are needed before
    // the key may be used or its public half handed out.
    if (auto s = CheckKey(built->get(), false); !s) return s;
    if (auto s = CheckKey(built->get(), true); !s) return s;
    pkey = std::move(*built);
  }
  d.type = KeyType::kEc;
  d.curve = *curve;
  d.has_private = has_private;
  d.bits = EVP_PKEY_get_bits(pkey.get());
  d.pkey = std::move(pkey);
  return {};
}

Status ParseOkp(const nlohmann::json& o, JwkData& d) {
  auto curve = CurveMember(o);
  if (!curve) return Fail(curve.error());
  if (*curve != Curve::kEd25519) {
    return Fail(KeyError(JoseStatus::kJwkUnsupportedCurve,
                         fmt::format("curve {} is not an OKP curve", Name(*curve))));
  }
  std::string x;
  if (auto s = BytesMember(o, "x", x); !s) return s;
  if (x.size() != crypto_sign_PUBLICKEYBYTES) {
    return Fail(KeyError(JoseStatus::kJwkBadMember, "Ed25519 public key must be 32 bytes"));
  }
  // The length test above bounds this copy. If a later step fails, ParseJwkObject discards the
  // half-filled data, so no handle ever shows it.
  std::memcpy(d.ed_public.data(), x.data(), x.size());
  if (o.contains("d")) {
    SecureBytes seed;
    if (auto s = BytesMember(o, "d", seed); !s) return s;
    if (seed.size() != crypto_sign_SEEDBYTES) {
      return Fail(KeyError(JoseStatus::kJwkBadMember, "Ed25519 private key must be 32 bytes"));
    }
    internal::EnsureSodium();
    std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> derived{};
    // The JWK "d" is the 32-byte seed, whereas libsodium signs with a 64-byte secret key made of
    // the seed and the public key. The buffer needs its full size first, because libsodium writes
    // through a bare pointer.
    d.ed_secret.assign(crypto_sign_SECRETKEYBYTES, 0);
    crypto_sign_seed_keypair(derived.data(), d.ed_secret.data(), seed.data());
    // The public key is derived from the seed again and compared with "x", so a pair whose halves
    // come from different keys is refused.
    if (sodium_memcmp(derived.data(), d.ed_public.data(), derived.size()) != 0) {
      return Fail(KeyError(JoseStatus::kJwkInvalidKey, "private and public halves do not match"));
    }
    // Set only when "d" was read and matched; a public key keeps the value JwkData starts with.
    d.has_private = true;
  }
  d.type = KeyType::kOkp;
  d.curve = Curve::kEd25519;
  d.bits = 256;
  return {};
}

// Decodes straight into the key's own secret buffer. The whole key is secret, so it always counts
// as private, and its size is that of its bytes: 32 bytes give 256 bits.
Status ParseOct(const nlohmann::json& o, JwkData& d) {
  if (auto s = BytesMember(o, "k", d.secret); !s) return s;
  if (d.secret.empty()) return Fail(KeyError(JoseStatus::kJwkBadMember, "symmetric key is empty"));
  d.type = KeyType::kOct;
  d.has_private = true;
  d.bits = static_cast<int>(d.secret.size() * 8);
  return {};
}

// Copy-on-write behind the With... methods: the data is copied, edited and wrapped in a new
// handle, because other handles may be reading the old data. An empty handle comes back unchanged.
// `edit` is a plain function pointer, so its lambdas cannot capture, and the new text is passed in
// `value`. The OpenSSL key is still shared between old and new; DeepCopy separates it.
Jwk Modified(const Jwk& k, void (*edit)(JwkData&, std::string), std::string value) {
  const JwkData* src = JwkAccess::Data(k);
  if (src == nullptr) return k;
  auto copy = std::make_shared<JwkData>(*src);
  edit(*copy, std::move(value));
  return JwkAccess::Make(std::move(copy));
}

}  // namespace

namespace internal {

// Width in bytes of one coordinate, rounded up to whole bytes: 521 bits need 66, since 65 bytes
// hold only 520. Both the length checks on reading and the padding on writing use this value, so
// the two stay in step.
std::size_t CurveBytes(Curve c) {
  switch (c) {
    case Curve::kP256:
      return 32;
    case Curve::kP384:
      return 48;
    case Curve::kP521:
      return 66;
    case Curve::kEd25519:
      return 32;
    case Curve::kNone:
      return 0;
  }
  return 0;
}

// OpenSSL's own names for the groups; prime256v1 is the curve JSON calls P-256. Anything that is
// not an EC curve gives "", which names no group.
const char* CurveGroupName(Curve c) {
  switch (c) {
    case Curve::kP256:
      return "prime256v1";
    case Curve::kP384:
      return "secp384r1";
    case Curve::kP521:
      return "secp521r1";
    default:
      return "";
  }
}

// Builds and checks a public key from two full-width coordinates. It tests the lengths itself
// because PublicKey calls it as well as ParseEc. A point off the curve ends in kJwkInvalidKey
// whether OpenSSL refuses it on import or in the check after it.
Result<std::shared_ptr<EVP_PKEY>> EcPublicFromXY(Curve c, std::string_view x, std::string_view y) {
  std::size_t size = CurveBytes(c);
  if (x.size() != size || y.size() != size) {
    return Fail(KeyError(JoseStatus::kJwkBadMember, "EC coordinates of the wrong size"));
  }
  std::string point;
  point.reserve(1 + 2 * size);
  point.push_back('\x04');
  point.append(x);
  point.append(y);
  ossl::ParamBld bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      !OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, CurveGroupName(c),
                                       0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(),
                                        point.size())) {
    return Fail(KeyError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
  }
  auto pkey = FromData("EC", bld.get(), EVP_PKEY_PUBLIC_KEY);
  if (!pkey) return pkey;
  if (auto s = CheckKey(pkey->get(), false); !s) return Fail(s.error());
  return pkey;
}

// The reverse of EcPublicFromXY: reads the point's coordinates and pads each to the curve's width.
// Without the padding, a coordinate that happens to begin with a zero byte would come out short
// and be refused when read again.
Result<std::pair<std::string, std::string>> EcXY(const EVP_PKEY* pkey, Curve c) {
  BIGNUM* x = nullptr;
  BIGNUM* y = nullptr;
  if (EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x) != 1 ||
      EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y) != 1) {
    // x may already have been allocated when reading y fails, so both are given an owner that
    // frees them.
    ossl::Bn fx(x), fy(y);
    return Fail(KeyError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
  }
  ossl::Bn bx(x), by(y);
  return std::pair{BnBytes(bx.get(), CurveBytes(c)), BnBytes(by.get(), CurveBytes(c))};
}

}  // namespace internal

// These are the "kty" values that ParseJwkObject accepts and PublicJson writes, so the spellings
// must agree, lower-case "oct" included.
std::string_view Name(KeyType t) {
  switch (t) {
    case KeyType::kRsa:
      return "RSA";
    case KeyType::kEc:
      return "EC";
    case KeyType::kOkp:
      return "OKP";
    case KeyType::kOct:
      return "oct";
  }
  return "";
}

// The spellings CurveMember accepts; PublicJson writes them as "crv".
std::string_view Name(Curve c) {
  switch (c) {
    case Curve::kP256:
      return "P-256";
    case Curve::kP384:
      return "P-384";
    case Curve::kP521:
      return "P-521";
    case Curve::kEd25519:
      return "Ed25519";
    case Curve::kNone:
      return "";
  }
  return "";
}

namespace {
// Gives the accessors something to refer to when the handle is empty: a reference to a local
// string would dangle, this one stays valid after the call.
const std::string& EmptyText() {
  static const std::string kEmpty;
  return kEmpty;
}
}  // namespace

// An empty handle answers kOct, the same as a real symmetric key, so use Empty() to tell the two
// apart.
KeyType Jwk::Type() const { return d_ ? d_->type : KeyType::kOct; }
Curve Jwk::GetCurve() const { return d_ ? d_->curve : Curve::kNone; }
// The reference points into the shared key data and is valid only while some handle to that data
// exists. Copy the text when the handle is a temporary, such as the result of WithKeyId.
const std::string& Jwk::KeyId() const { return d_ ? d_->kid : EmptyText(); }
const std::string& Jwk::Algorithm() const { return d_ ? d_->alg : EmptyText(); }
const std::string& Jwk::Use() const { return d_ ? d_->use : EmptyText(); }
bool Jwk::HasPrivate() const { return d_ && d_->has_private; }
int Jwk::Bits() const { return d_ ? d_->bits : 0; }

// Builds new data field by field instead of copying it whole, so that the secret buffers are never
// carried over; a new public field of JwkData must be added here too. A key that is already public
// returns itself. An empty handle also comes back when OpenSSL fails, so callers should test for
// it.
Jwk Jwk::PublicKey() const {
  if (!d_ || d_->type == KeyType::kOct) return Jwk();  // a symmetric key has no public half
  if (!d_->has_private) return *this;
  auto pub = std::make_shared<JwkData>();
  pub->type = d_->type;
  pub->curve = d_->curve;
  pub->kid = d_->kid;
  pub->alg = d_->alg;
  pub->use = d_->use;
  pub->bits = d_->bits;
  pub->ed_public = d_->ed_public;
  if (d_->pkey) {
    // Re-import the public half only, so that no private material is shared.
    if (d_->type == KeyType::kRsa) {
      BIGNUM* n = nullptr;
      BIGNUM* e = nullptr;
      EVP_PKEY_get_bn_param(d_->pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
      EVP_PKEY_get_bn_param(d_->pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
      ossl::Bn bn(n), be(e);
      ossl::ParamBld bld(OSSL_PARAM_BLD_new());
      // A failed read above leaves its pointer null, which is caught here; any failure in this
      // step leaves pub->pkey unset for the test further down.
      if (bn && be && bld && OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_N, bn.get()) &&
          OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_RSA_E, be.get())) {
        if (auto p = FromData("RSA", bld.get(), EVP_PKEY_PUBLIC_KEY)) pub->pkey = std::move(*p);
      }
    } else {
      if (auto xy = internal::EcXY(d_->pkey.get(), d_->curve)) {
        if (auto p = internal::EcPublicFromXY(d_->curve, xy->first, xy->second)) {
          pub->pkey = std::move(*p);
        }
      }
    }
    // Ed25519 keys have no OpenSSL key and skip this whole block, so only an RSA or EC key whose
    // re-import failed gets here.
    if (!pub->pkey) return Jwk();
  }
  return Jwk(std::move(pub));
}

Jwk Jwk::WithKeyId(std::string kid) const {
  return Modified(
      *this, [](JwkData& d, std::string v) { d.kid = std::move(v); }, std::move(kid));
}
Jwk Jwk::WithAlgorithm(std::string alg) const {
  return Modified(
      *this, [](JwkData& d, std::string v) { d.alg = std::move(v); }, std::move(alg));
}
Jwk Jwk::WithUse(std::string use) const {
  return Modified(
      *this, [](JwkData& d, std::string v) { d.use = std::move(v); }, std::move(use));
}

// Works on private keys as well, since it reads only public values from the key. Members that are
// empty are left out, and "kty" is the one written in every case.
Result<std::string> Jwk::PublicJson() const {
  if (!d_) return Fail(KeyError(JoseStatus::kJwkNotPublicKey, "empty key"));
  if (d_->type == KeyType::kOct) {
    return Fail(KeyError(JoseStatus::kJwkNotPublicKey, "a symmetric key has no public form"));
  }
  std::string crv, e, n, x, y;
  if (d_->type == KeyType::kRsa) {
    BIGNUM* bn_n = nullptr;
    BIGNUM* bn_e = nullptr;
    if (EVP_PKEY_get_bn_param(d_->pkey.get(), OSSL_PKEY_PARAM_RSA_N, &bn_n) != 1 ||
        EVP_PKEY_get_bn_param(d_->pkey.get(), OSSL_PKEY_PARAM_RSA_E, &bn_e) != 1) {
      ossl::Bn f1(bn_n), f2(bn_e);
      return Fail(KeyError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
    }
    ossl::Bn hn(bn_n), he(bn_e);
    // No padding here: RSA numbers are written in their shortest form, so 65537 becomes three
    // bytes and then "AQAB".
    n = B64(BnBytes(hn.get()));
    e = B64(BnBytes(he.get()));
  } else if (d_->type == KeyType::kEc) {
    auto xy = internal::EcXY(d_->pkey.get(), d_->curve);
    if (!xy) return Fail(xy.error());
    crv = Name(d_->curve);
    x = B64(xy->first);
    y = B64(xy->second);
  } else {
    crv = Name(d_->curve);
    x = B64(std::string_view(reinterpret_cast<const char*>(d_->ed_public.data()),
                             d_->ed_public.size()));
  }
  json::Writer w;
  w.BeginObject();
  // The calls follow the ascending order of the member names, so a new member has to be put in at
  // its place in the alphabet.
  if (!d_->alg.empty()) w.Key("alg").String(d_->alg);
  if (!crv.empty()) w.Key("crv").String(crv);
  if (!e.empty()) w.Key("e").String(e);
  if (!d_->kid.empty()) w.Key("kid").String(d_->kid);
  w.Key("kty").String(Name(d_->type));
  if (!n.empty()) w.Key("n").String(n);
  if (!d_->use.empty()) w.Key("use").String(d_->use);
  if (!x.empty()) w.Key("x").String(x);
  if (!y.empty()) w.Key("y").String(y);
  w.EndObject();
  return std::move(w).str();
}

// Fills a fresh JwkData and wraps it only at the end, so a failure part way leaves no half-read
// key behind. The text members are read before the key values, which means a non-text "alg"
// refuses the key even if its values are good.
Result<Jwk> ParseJwkObject(const nlohmann::json& o) {
  if (!o.is_object()) return Fail(KeyError(JoseStatus::kJwkBadJson, "a key must be a JSON object"));
  auto d = std::make_shared<JwkData>();
  auto kty = TextMember(o, "kty");
  if (!kty) return Fail(kty.error());
  for (auto [name, field] : {std::pair{"kid", &d->kid}, {"alg", &d->alg}, {"use", &d->use}}) {
    auto v = TextMember(o, name);
    if (!v) return Fail(v.error());
    *field = std::move(*v);
  }
  Status s;
  if (*kty == "RSA") {
    s = ParseRsa(o, *d);
  } else if (*kty == "EC") {
    s = ParseEc(o, *d);
  } else if (*kty == "OKP") {
    s = ParseOkp(o, *d);
  } else if (*kty == "oct") {
    s = ParseOct(o, *d);
  } else {
    // An absent "kty" was read as empty text and so ends up here too, with a message of its own.
    return Fail(KeyError(JoseStatus::kJwkUnsupportedKeyType,
                         kty->empty() ? std::string("member \"kty\" is missing")
                                      : fmt::format("unsupported key type \"{}\"", *kty)));
  }
  if (!s) return Fail(s.error());
  return JwkAccess::Make(std::move(d));
}

// JSON that parses but is no object, such as [], is refused one step later by ParseJwkObject with
// the same status.
Result<Jwk> ParseJwk(std::string_view json) {
  auto o = json::Parse(json);
  if (!o) return Fail(KeyError(JoseStatus::kJwkBadJson, "key is not valid JSON"));
  return ParseJwkObject(*o);
}

Result<Jwk> GenerateEd25519() {
  internal::EnsureSodium();
  auto d = std::make_shared<JwkData>();
  d->type = KeyType::kOkp;
  d->curve = Curve::kEd25519;
  d->bits = 256;
  d->has_private = true;
  // libsodium writes the secret key through a bare pointer, so the buffer must have its full size
  // beforehand.
  d->ed_secret.assign(crypto_sign_SECRETKEYBYTES, 0);
  if (crypto_sign_keypair(d->ed_public.data(), d->ed_secret.data()) != 0) {
    return Fail(KeyError(JoseStatus::kCryptoFailure, "Ed25519 key generation failed"));
  }
  return JwkAccess::Make(std::move(d));
}

Result<Jwk> GenerateRsa(int bits, int primes) {
  // The upper limit equals kMaxRsaBytes * 8, so the modulus of any key made here is short enough
  // for ParseRsa to read. `primes` is not tested here; OpenSSL turns down a count it does not
  // allow for the size, and that surfaces as kCryptoFailure.
  if (bits < 2048 || bits > 16384) {
    return Fail(
        KeyError(JoseStatus::kKeyAlgMismatch, fmt::format("RSA key size {} out of range", bits)));
  }
  EVP_PKEY* raw = nullptr;
  ossl::PkeyCtx gen(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!gen || EVP_PKEY_keygen_init(gen.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(gen.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(gen.get(), primes) != 1 ||
      EVP_PKEY_generate(gen.get(), &raw) != 1) {
    // Brings every failure to the single null test below; freeing a null key does nothing.
    EVP_PKEY_free(raw);
    raw = nullptr;
  }
  if (raw == nullptr) {
    return Fail(KeyError(JoseStatus::kCryptoFailure,
                         fmt::format("RSA key generation failed: {}", ossl::TakeErrors())));
  }
  auto d = std::make_shared<JwkData>();
  d->type = KeyType::kRsa;
  d->has_private = true;
  d->pkey = ossl::Share(ossl::Pkey(raw));
  d->bits = EVP_PKEY_get_bits(d->pkey.get());
  return JwkAccess::Make(std::move(d));
}

Result<Jwk> GenerateEc(Curve curve) {
  // Must come before key generation, because CurveGroupName has only "" to offer for other curves.
  if (curve != Curve::kP256 && curve != Curve::kP384 && curve != Curve::kP521) {
    return Fail(KeyError(JoseStatus::kJwkUnsupportedCurve, "not an EC curve"));
  }
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", internal::CurveGroupName(curve));
  if (raw == nullptr) {
    return Fail(KeyError(JoseStatus::kCryptoFailure,
                         fmt::format("EC key generation failed: {}", ossl::TakeErrors())));
  }
  auto d = std::make_shared<JwkData>();
  d->type = KeyType::kEc;
  d->curve = curve;
  d->has_private = true;
  d->pkey = ossl::Share(ossl::Pkey(raw));
  d->bits = EVP_PKEY_get_bits(d->pkey.get());
  return JwkAccess::Make(std::move(d));
}

Result<Jwk> DeepCopy(const Jwk& key) {
  const JwkData* src = JwkAccess::Data(key);
  if (src == nullptr) return Fail(KeyError(JoseStatus::kJwkInvalidKey, "empty key"));
  // Copies the texts and byte buffers but only shares the OpenSSL key, which is why that key is
  // duplicated and replaced below.
  auto d = std::make_shared<JwkData>(*src);
  if (src->pkey) {
    EVP_PKEY* raw = EVP_PKEY_dup(src->pkey.get());
    if (raw == nullptr) {
      return Fail(KeyError(JoseStatus::kCryptoFailure,
                           fmt::format("key copy failed: {}", ossl::TakeErrors())));
    }
    d->pkey = ossl::Share(ossl::Pkey(raw));
  }
  return JwkAccess::Make(std::move(d));
}

}  // namespace brenvix::jose
