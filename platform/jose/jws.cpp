#include "platform/jose/jws.h"

#include <openssl/rsa.h>
#include <sodium.h>

#include <algorithm>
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

Error JwsError(JoseStatus s, std::string_view what) {
  return MakeError(s, fmt::format("jws: {}", what));
}

const EVP_MD* Digest(SignatureAlgorithm a) {
  switch (a) {
    case SignatureAlgorithm::kRS256:
    case SignatureAlgorithm::kPS256:
    case SignatureAlgorithm::kES256:
      return EVP_sha256();
    case SignatureAlgorithm::kRS384:
    case SignatureAlgorithm::kPS384:
    case SignatureAlgorithm::kES384:
      return EVP_sha384();
    case SignatureAlgorithm::kRS512:
    case SignatureAlgorithm::kPS512:
    case SignatureAlgorithm::kES512:
      return EVP_sha512();
    case SignatureAlgorithm::kEdDSA:
      return nullptr;
  }
  return nullptr;
}

bool IsPss(SignatureAlgorithm a) {
  return a == SignatureAlgorithm::kPS256 || a == SignatureAlgorithm::kPS384 ||
         a == SignatureAlgorithm::kPS512;
}

bool IsHmacName(std::string_view alg) { return alg == "HS256" || alg == "HS384" || alg == "HS512"; }

static_assert(static_cast<std::size_t>(SignatureAlgorithm::kEdDSA) <
              internal::VerifyContexts::kSlots);

// A context to verify one signature by `alg` with `d`'s key: a copy of the
// one the key keeps for `alg`.
Result<ossl::MdCtx> VerifyContext(SignatureAlgorithm alg, const JwkData& d) {
  const EVP_MD_CTX* kept = d.verify.Get(static_cast<std::size_t>(alg), [&]() -> EVP_MD_CTX* {
    ossl::MdCtx md(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;  // owned by md
    if (!md || EVP_DigestVerifyInit(md.get(), &pctx, Digest(alg), nullptr, d.pkey.get()) != 1) {
      return nullptr;
    }
    if (IsPss(alg)) {
      // RFC 7518: MGF1 with the same hash, salt as long as the hash.
      if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
          EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
          EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, Digest(alg)) != 1) {
        return nullptr;
      }
    } else if (d.type == KeyType::kRsa &&
               EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return nullptr;
    }
    return md.release();
  });
  ossl::MdCtx md(EVP_MD_CTX_new());
  if (kept == nullptr || !md || EVP_MD_CTX_copy_ex(md.get(), kept) != 1) {
    return Fail(JwsError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
  }
  // The copy verifies once: its final step need not copy itself again to
  // stay usable.
  EVP_MD_CTX_set_flags(md.get(), EVP_MD_CTX_FLAG_FINALISE);
  return md;
}

Status VerifyRsa(SignatureAlgorithm alg, const JwkData& d, std::string_view input,
                 std::span<const unsigned char> sig) {
  auto md = VerifyContext(alg, d);
  if (!md) return Fail(md.error());
  int ok = EVP_DigestVerify(md->get(), sig.data(), sig.size(),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  if (ok != 1) {
    ossl::TakeErrors();
    return Fail(JwsError(JoseStatus::kJwsSignatureInvalid, "signature does not verify"));
  }
  return {};
}

Status VerifyEc(SignatureAlgorithm alg, const JwkData& d, std::string_view input,
                std::span<const unsigned char> sig) {
  std::size_t half = internal::CurveBytes(d.curve);
  if (sig.size() != 2 * half) {
    return Fail(JwsError(JoseStatus::kJwsSignatureInvalid,
                         fmt::format("signature must be {} bytes (r||s)", 2 * half)));
  }
  // JOSE carries r||s; OpenSSL wants DER.
  ossl::EcdsaSig es(ECDSA_SIG_new());
  ossl::Bn r(BN_bin2bn(sig.data(), static_cast<int>(half), nullptr));
  ossl::Bn s(BN_bin2bn(sig.data() + half, static_cast<int>(half), nullptr));
  if (!es || !r || !s || ECDSA_SIG_set0(es.get(), r.get(), s.get()) != 1) {
    return Fail(JwsError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
  }
  // The signature object owns them now.
  (void)r.release();
  (void)s.release();
  unsigned char* der = nullptr;
  int der_len = i2d_ECDSA_SIG(es.get(), &der);
  if (der_len <= 0) return Fail(JwsError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
  ossl::Buffer der_owner(der);
  auto md = VerifyContext(alg, d);
  if (!md) return Fail(md.error());
  int ok = EVP_DigestVerify(md->get(), der, static_cast<std::size_t>(der_len),
                            reinterpret_cast<const unsigned char*>(input.data()), input.size());
  if (ok != 1) {
    ossl::TakeErrors();
    return Fail(JwsError(JoseStatus::kJwsSignatureInvalid, "signature does not verify"));
  }
  return {};
}

// Header checks shared by every verification: the algorithm the token names
// must be one verified here.
Result<SignatureAlgorithm> HeaderAlgorithm(const ParsedJws& jws) {
  if (jws.alg == "none")
    return Fail(JwsError(JoseStatus::kJwsAlgNone, "algorithm \"none\" is refused"));
  if (IsHmacName(jws.alg)) {
    return Fail(
        JwsError(JoseStatus::kJwsSymmetricRefused,
                 fmt::format("algorithm {} is refused: a key set holds public keys", jws.alg)));
  }
  auto alg = ParseSignatureAlgorithm(jws.alg);
  if (!alg) {
    return Fail(JwsError(JoseStatus::kJwsAlgUnsupported,
                         jws.alg.empty()
                             ? std::string("header has no \"alg\"")
                             : fmt::format("unsupported algorithm {}", json::Quote(jws.alg))));
  }
  if (jws.header->contains("crit")) {
    return Fail(
        JwsError(JoseStatus::kJwsCritUnsupported, "critical header extensions are not supported"));
  }
  return *alg;
}

// Whether `key` may verify a token signed with `alg`, by its own members.
Status KeyAdmits(const Jwk& key, SignatureAlgorithm alg) {
  if (key.Type() == KeyType::kOct) {
    return Fail(JwsError(JoseStatus::kJwsSymmetricRefused, "symmetric keys are refused"));
  }
  if (!key.Use().empty() && key.Use() != "sig") {
    return Fail(JwsError(JoseStatus::kJwksKeyUseNotSig,
                         fmt::format("key use {} is not \"sig\"", json::Quote(key.Use()))));
  }
  if (!key.Algorithm().empty()) {
    if (IsHmacName(key.Algorithm())) {
      return Fail(JwsError(JoseStatus::kJwsSymmetricRefused, "HMAC keys are refused"));
    }
    auto key_alg = ParseSignatureAlgorithm(key.Algorithm());
    if (!key_alg) {
      return Fail(JwsError(
          JoseStatus::kJwksKeyAlgUnsupported,
          fmt::format("key algorithm {} is no signature algorithm", json::Quote(key.Algorithm()))));
    }
    if (*key_alg != alg) {
      return Fail(JwsError(JoseStatus::kJwksKidAlgMismatch,
                           fmt::format("token algorithm {} does not match key algorithm {}",
                                       Name(alg), key.Algorithm())));
    }
  }
  if (!KeyFits(key, alg)) {
    return Fail(JwsError(
        JoseStatus::kJwksKidAlgMismatch,
        fmt::format("token algorithm {} does not fit a {} key", Name(alg), Name(key.Type()))));
  }
  return {};
}

Status VerifyParsed(const ParsedJws& jws, SignatureAlgorithm alg, const Jwk& key) {
  return VerifySignature(alg, key, jws.signing_input,
                         std::span(reinterpret_cast<const unsigned char*>(jws.signature.data()),
                                   jws.signature.size()));
}

}  // namespace

std::string_view Name(SignatureAlgorithm a) {
  switch (a) {
    case SignatureAlgorithm::kRS256:
      return "RS256";
    case SignatureAlgorithm::kRS384:
      return "RS384";
    case SignatureAlgorithm::kRS512:
      return "RS512";
    case SignatureAlgorithm::kPS256:
      return "PS256";
    case SignatureAlgorithm::kPS384:
      return "PS384";
    case SignatureAlgorithm::kPS512:
      return "PS512";
    case SignatureAlgorithm::kES256:
      return "ES256";
    case SignatureAlgorithm::kES384:
      return "ES384";
    case SignatureAlgorithm::kES512:
      return "ES512";
    case SignatureAlgorithm::kEdDSA:
      return "EdDSA";
  }
  return "";
}

std::optional<SignatureAlgorithm> ParseSignatureAlgorithm(std::string_view name) {
  static constexpr SignatureAlgorithm kAll[] = {
      SignatureAlgorithm::kRS256, SignatureAlgorithm::kRS384, SignatureAlgorithm::kRS512,
      SignatureAlgorithm::kPS256, SignatureAlgorithm::kPS384, SignatureAlgorithm::kPS512,
      SignatureAlgorithm::kES256, SignatureAlgorithm::kES384, SignatureAlgorithm::kES512,
      SignatureAlgorithm::kEdDSA};
  for (SignatureAlgorithm a : kAll) {
    if (Name(a) == name) return a;
  }
  return std::nullopt;
}

bool KeyFits(const Jwk& key, SignatureAlgorithm alg) {
  if (key.Empty()) return false;
  switch (alg) {
    case SignatureAlgorithm::kRS256:
    case SignatureAlgorithm::kRS384:
    case SignatureAlgorithm::kRS512:
    case SignatureAlgorithm::kPS256:
    case SignatureAlgorithm::kPS384:
    case SignatureAlgorithm::kPS512:
      return key.Type() == KeyType::kRsa;
    case SignatureAlgorithm::kES256:
      return key.Type() == KeyType::kEc && key.GetCurve() == Curve::kP256;
    case SignatureAlgorithm::kES384:
      return key.Type() == KeyType::kEc && key.GetCurve() == Curve::kP384;
    case SignatureAlgorithm::kES512:
      return key.Type() == KeyType::kEc && key.GetCurve() == Curve::kP521;
    case SignatureAlgorithm::kEdDSA:
      return key.Type() == KeyType::kOkp && key.GetCurve() == Curve::kEd25519;
  }
  return false;
}

Result<std::string> SignEdDSA(std::string_view protected_header_json, std::string_view payload,
                              const Jwk& key) {
  const JwkData* d = JwkAccess::Data(key);
  if (d == nullptr || d->type != KeyType::kOkp) {
    return Fail(JwsError(JoseStatus::kKeyAlgMismatch, "EdDSA needs an Ed25519 key"));
  }
  if (!d->has_private)
    return Fail(JwsError(JoseStatus::kKeyNotPrivate, "EdDSA signing needs a private key"));
  if (protected_header_json.find("\"alg\":\"EdDSA\"") == std::string_view::npos) {
    return Fail(
        JwsError(JoseStatus::kSignBadHeader, "protected header must carry \"alg\":\"EdDSA\""));
  }
  std::string out;
  out.reserve(base64::EncodedLength(protected_header_json.size(), base64::kRawUrl) + 1 +
              base64::EncodedLength(payload.size(), base64::kRawUrl) + 1 +
              base64::EncodedLength(crypto_sign_BYTES, base64::kRawUrl));
  base64::AppendEncoded(out, protected_header_json, base64::kRawUrl);
  out.push_back('.');
  base64::AppendEncoded(out, payload, base64::kRawUrl);
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(out.data()), out.size(),
                       d->ed_secret.data());
  out.push_back('.');
  base64::AppendEncoded(out, std::span<const unsigned char>(sig, sizeof sig), base64::kRawUrl);
  return out;
}

Status VerifySignature(SignatureAlgorithm alg, const Jwk& key, std::string_view signing_input,
                       std::span<const unsigned char> signature) {
  const JwkData* d = JwkAccess::Data(key);
  if (d == nullptr || !KeyFits(key, alg)) {
    return Fail(JwsError(JoseStatus::kKeyAlgMismatch,
                         fmt::format("key does not suit algorithm {}", Name(alg))));
  }
  if (alg == SignatureAlgorithm::kEdDSA) {
    internal::EnsureSodium();
    if (signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(signature.data(),
                                    reinterpret_cast<const unsigned char*>(signing_input.data()),
                                    signing_input.size(), d->ed_public.data()) != 0) {
      return Fail(JwsError(JoseStatus::kJwsSignatureInvalid, "signature does not verify"));
    }
    return {};
  }
  if (d->type == KeyType::kRsa) return VerifyRsa(alg, *d, signing_input, signature);
  return VerifyEc(alg, *d, signing_input, signature);
}

Result<ParsedJws> ParseJwsCompact(std::string_view compact) {
  if (compact.empty()) return Fail(JwsError(JoseStatus::kJwsEmpty, "empty token"));
  std::size_t first = compact.find('.');
  std::size_t second = first == std::string_view::npos ? first : compact.find('.', first + 1);
  if (compact.front() == '{' || second == std::string_view::npos ||
      compact.find('.', second + 1) != std::string_view::npos) {
    return Fail(
        JwsError(JoseStatus::kJwtBadFormat, "not a compact JWS of three dot-separated parts"));
  }
  ParsedJws out;
  auto header = base64::Decode(compact.substr(0, first), base64::kRawUrl);
  if (!header)
    return Fail(JwsError(JoseStatus::kJwsBadHeader, "protected header is not base64url"));
  auto header_json = json::Parse(*header);
  if (!header_json || !header_json->is_object()) {
    return Fail(JwsError(JoseStatus::kJwsBadHeader, "protected header is not a JSON object"));
  }
  auto parsed = std::make_shared<const nlohmann::json>(std::move(*header_json));
  for (auto [name, field] : {std::pair{"alg", &out.alg}, {"kid", &out.kid}}) {
    auto it = parsed->find(name);
    if (it == parsed->end()) continue;
    if (!it->is_string()) {
      return Fail(
          JwsError(JoseStatus::kJwsBadHeader, fmt::format("header \"{}\" is not text", name)));
    }
    *field = it->get<std::string>();
  }
  auto payload = base64::Decode(compact.substr(first + 1, second - first - 1), base64::kRawUrl);
  if (!payload) return Fail(JwsError(JoseStatus::kJwsBadPayload, "payload is not base64url"));
  auto sig = base64::Decode(compact.substr(second + 1), base64::kRawUrl);
  if (!sig)
    return Fail(JwsError(JoseStatus::kJwsBadSignatureEncoding, "signature is not base64url"));
  out.header_json = std::move(*header);
  out.header = std::move(parsed);
  out.payload = std::move(*payload);
  out.signing_input = std::string(compact.substr(0, second));
  out.signature = std::move(*sig);
  return out;
}

Result<ParsedJws> VerifyJws(std::string_view compact, const Jwk& key) {
  auto jws = ParseJwsCompact(compact);
  if (!jws) return jws;
  auto alg = HeaderAlgorithm(*jws);
  if (!alg) return Fail(alg.error());
  if (auto s = KeyAdmits(key, *alg); !s) return Fail(s.error());
  if (auto s = VerifyParsed(*jws, *alg, key); !s) return Fail(s.error());
  return jws;
}

Result<ParsedJws> VerifyJwsWithKeySet(std::string_view compact, const JwkSet& keys,
                                      KeySelection selection) {
  auto jws = ParseJwsCompact(compact);
  if (!jws) return jws;
  auto alg = HeaderAlgorithm(*jws);
  if (!alg) return Fail(alg.error());
  if (selection == KeySelection::kByKeyId) {
    if (jws->kid.empty())
      return Fail(JwsError(JoseStatus::kJwtMissingKid, "token header has no \"kid\""));
    const Jwk* key = keys.FindByKeyId(jws->kid);
    if (key == nullptr) {
      return Fail(JwsError(
          JoseStatus::kJwksKidNotFound,
          fmt::format("failed to find key with key ID {} in key set", json::Quote(jws->kid))));
    }
    if (auto s = KeyAdmits(*key, *alg); !s) return Fail(s.error());
    if (auto s = VerifyParsed(*jws, *alg, *key); !s) return Fail(s.error());
    return jws;
  }
  bool tried = false;
  for (const Jwk& key : keys.Keys()) {
    if (!KeyAdmits(key, *alg)) continue;
    tried = true;
    if (VerifyParsed(*jws, *alg, key)) return jws;
  }
  if (tried)
    return Fail(
        JwsError(JoseStatus::kJwsSignatureInvalid, "no key of the set verifies the signature"));
  return Fail(JwsError(JoseStatus::kJwksNoMatchingKey,
                       fmt::format("no key of the set fits algorithm {}", Name(*alg))));
}

}  // namespace brenvix::jose
