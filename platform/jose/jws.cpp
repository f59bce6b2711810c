/*
 * Verifies compact JWS tokens against one key or a key set, and signs tokens with Ed25519. A token
 * is first split and decoded, then its header settles the algorithm, then the key's own members
 * decide whether it may be used, and only then is the signature checked over the token's original
 * text. The verifying calls hand back the parsed token only after that last step succeeds. Signing
 * builds the token in a single string, which is itself the signed input until the signature is
 * appended. Each refusal carries its own JoseStatus, so the order of the checks decides which one
 * a caller sees.
 */
#include "platform/jose/jws.h"

#include <sodium.h>

#include <algorithm>
#include <tuple>

#include "platform/core/base64.h"
#include "platform/core/json_parser.h"
#include "platform/core/json_reader.h"
#include "platform/core/json_writer.h"
#include "platform/jose/jwk_internal.h"
#include "platform/jose/jws_internal.h"
#include "platform/jose/ossl.h"
#include "platform/jose/status.h"
#include "platform/jose/verify_context.h"

namespace brenvix::jose {

using internal::JwkAccess;
using internal::JwkData;

namespace {

Error JwsError(JoseStatus s, std::string_view what) {
  return MakeError(s, fmt::format("jws: {}", what));
}

// These names are recognised only to be refused with a status of their own;
// ParseSignatureAlgorithm does not know them and would report them as merely unsupported.
bool IsHmacName(std::string_view alg) { return alg == "HS256" || alg == "HS384" || alg == "HS512"; }

// VerifyContexts::Get indexes its slots without a bounds check, so an algorithm's number must stay
// below kSlots. The assertion speaks for the other algorithms only while kEdDSA has the highest
// value; one added after it needs the check moved.
static_assert(static_cast<std::size_t>(SignatureAlgorithm::kEdDSA) <
              internal::VerifyContexts::kSlots);

Status Checked(internal::SignatureCheck check) {
  switch (check) {
    case internal::SignatureCheck::kValid:
      return {};
    case internal::SignatureCheck::kInvalid:
      // A signature that does not match can leave entries in OpenSSL's per-thread error queue.
      // They are taken and dropped here, so that a later failure on the same thread does not
      // report them as its own.
      ossl::TakeErrors();
      return Fail(JwsError(JoseStatus::kJwsSignatureInvalid, "signature does not verify"));
    case internal::SignatureCheck::kFailed:
      break;
  }
  // The check could not be carried out, which says nothing about the signature, so this is a
  // crypto failure with OpenSSL's own text and not an invalid signature.
  return Fail(JwsError(JoseStatus::kCryptoFailure, ossl::TakeErrors()));
}

Status VerifyEc(SignatureAlgorithm alg, const JwkData& d, std::string_view input,
                std::span<const unsigned char> sig) {
  // A JWS carries r and s at fixed width, one after the other, not in DER: 2 * 32 = 64 bytes for
  // P-256 and 2 * 66 = 132 for P-521. Any other length is refused as an invalid signature before
  // OpenSSL is called.
  std::size_t half = internal::CurveBytes(d.curve);
  if (sig.size() != 2 * half) {
    return Fail(JwsError(JoseStatus::kJwsSignatureInvalid,
                         fmt::format("signature must be {} bytes (r||s)", 2 * half)));
  }
  return Checked(internal::CheckSignature(alg, d, input, sig));
}

// The members of a protected header that verification reads, taken from the
// reader's events as they pass: only top-level members count, and a
// repeated name keeps its last value, as a tree of the header would hold it.
class HeaderMembers final : public json::ReadEvents {
 public:
  // Keeps a missing member apart from one of the wrong type: {"alg":5} is present but not text and
  // makes the header bad, while a missing "alg" leaves an empty name for HeaderAlgorithm to
  // refuse.
  struct Text {
    bool present = false;
    bool is_text = false;
    std::string value;
  };

  bool object = false;  // the header is an object
  bool crit = false;    // it has a "crit" member
  Text alg, kid;

  void Null() override { Value(nullptr); }
  void Bool(bool) override { Value(nullptr); }
  void Int(std::int64_t) override { Value(nullptr); }
  void Uint(std::uint64_t) override { Value(nullptr); }
  void Double(double, std::string_view) override { Value(nullptr); }
  void String(std::string s) override { Value(&s); }
  void Key(std::string k) override {
    // Names inside nested objects are ignored: in {"x":{"alg":"RS256"}} the inner "alg" arrives at
    // depth 2.
    if (depth_ != 1) return;
    // Any other name resets pending_ to null, so its value is not taken for that of "alg" or
    // "kid".
    pending_ = k == "alg" ? &alg : k == "kid" ? &kid : nullptr;
    // Once seen, "crit" stays set, whatever its value and whatever members follow.
    crit = crit || k == "crit";
  }
  void BeginObject() override { Open(true); }
  void BeginArray() override { Open(false); }
  void EndObject() override { --depth_; }
  void EndArray() override { --depth_; }

 private:
  // A value at the top level of the header (a text or not) goes to the
  // member it belongs to, when that is one of ours.
  void Value(std::string* text) {
    if (depth_ != 1 || pending_ == nullptr) return;
    pending_->present = true;
    pending_->is_text = text != nullptr;
    if (text != nullptr) {
      pending_->value = std::move(*text);
    } else {
      // Drops the text of an earlier member with the same name: {"alg":"RS256","alg":5} ends as
      // present, not text and empty.
      pending_->value.clear();
    }
    pending_ = nullptr;
  }
  void Open(bool is_object) {
    if (depth_ == 0) object = is_object;
    // Must come before the depth changes, so that a container counts as the member's value. For
    // {"alg":["RS256"]} this marks "alg" as not text at depth 1 and clears pending_; the string
    // inside then arrives at depth 2 and is ignored.
    Value(nullptr);
    ++depth_;
  }

  // 0 outside the header, 1 among its own members, more inside nested values.
  std::size_t depth_ = 0;
  Text* pending_ = nullptr;  // the member whose value comes next
};

// The compact text split into its parts, decoded, and the header read;
// `signing_input` is left empty for callers that verify against the text
// itself.
Result<ParsedJws> ParseCompact(std::string_view compact, bool with_signing_input) {
  if (compact.empty()) return Fail(JwsError(JoseStatus::kJwsEmpty, "empty token"));
  std::size_t first = compact.find('.');
  // The test for npos keeps first + 1 from wrapping round to 0. In "aa.bbb.cc" first is 2 and
  // second is 6.
  std::size_t second = first == std::string_view::npos ? first : compact.find('.', first + 1);
  // Exactly two dots are required, which SigningInput later relies on. A leading brace is the JSON
  // form of a JWS, which is not read here. Empty parts pass this test: ".." fails only afterwards,
  // because an empty header is not JSON.
  if (compact.front() == '{' || second == std::string_view::npos ||
      compact.find('.', second + 1) != std::string_view::npos) {
    return Fail(
        JwsError(JoseStatus::kJwtBadFormat, "not a compact JWS of three dot-separated parts"));
  }
  ParsedJws out;
  auto header = base64::Decode(compact.substr(0, first), base64::kRawUrl);
  if (!header)
    return Fail(JwsError(JoseStatus::kJwsBadHeader, "protected header is not base64url"));
  HeaderMembers members;
  // The collected members count only if the whole header was read, since events may already have
  // been delivered when the reader meets an error.
  if (!json::Read(*header, json::ParseOptions{}.max_depth, members) || !members.object) {
    return Fail(JwsError(JoseStatus::kJwsBadHeader, "protected header is not a JSON object"));
  }
  for (auto [name, field, text] :
       {std::tuple{"alg", &out.alg, &members.alg}, {"kid", &out.kid, &members.kid}}) {
    // A missing member leaves its field empty, so from here on it looks the same as one whose text
    // is empty; the callers refuse both alike.
    if (!text->present) continue;
    if (!text->is_text) {
      return Fail(
          JwsError(JoseStatus::kJwsBadHeader, fmt::format("header \"{}\" is not text", name)));
    }
    *field = std::move(text->value);
  }
  out.crit = members.crit;
  auto payload = base64::Decode(compact.substr(first + 1, second - first - 1), base64::kRawUrl);
  if (!payload) return Fail(JwsError(JoseStatus::kJwsBadPayload, "payload is not base64url"));
  auto sig = base64::Decode(compact.substr(second + 1), base64::kRawUrl);
  if (!sig)
    return Fail(JwsError(JoseStatus::kJwsBadSignatureEncoding, "signature is not base64url"));
  out.header_json = std::move(*header);
  out.payload = std::move(*payload);
  // A copy of the first two parts, because the result can outlive the text that `compact` views.
  // Callers that don't need it are spared the allocation.
  if (with_signing_input) out.signing_input = std::string(compact.substr(0, second));
  out.signature = std::move(*sig);
  return out;
}

// The first two parts with their dot, of a text that parsed.
std::string_view SigningInput(std::string_view compact) {
  // The signature covers the encoded text exactly as it was sent, so this is a view into the token
  // and nothing is encoded again. In "aa.bbb.cc" the last dot is at 6, which gives "aa.bbb".
  return compact.substr(0, compact.rfind('.'));
}

// Header checks shared by every verification: the algorithm the token names
// must be one verified here.
Result<SignatureAlgorithm> HeaderAlgorithm(const ParsedJws& jws) {
  // The comparison is exact: "None" is not caught here but fails below as an unsupported
  // algorithm.
  if (jws.alg == "none")
    return Fail(JwsError(JoseStatus::kJwsAlgNone, "algorithm \"none\" is refused"));
  // An HMAC secret both signs and verifies. If a public key were taken as that secret, anyone
  // holding the public key could make tokens that verify.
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
  // The presence of "crit" is enough, even when it is empty or malformed. The standard demands
  // refusal when a critical extension is not understood, and none is understood here.
  if (jws.crit) {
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
  // A key without "use" is admitted; one marked for anything else, such as "enc", is not.
  if (!key.Use().empty() && key.Use() != "sig") {
    return Fail(JwsError(JoseStatus::kJwksKeyUseNotSig,
                         fmt::format("key use {} is not \"sig\"", json::Quote(key.Use()))));
  }
  // A key that names an algorithm is bound to it: an RSA key with "alg":"RS256" refuses a PS256
  // token, although its type would fit both. A key without "alg" is judged by type and curve
  // alone, in KeyFits below.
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

Status VerifyParsed(const ParsedJws& jws, std::string_view signing_input, SignatureAlgorithm alg,
                    const Jwk& key) {
  return VerifySignature(alg, key, signing_input,
                         std::span(reinterpret_cast<const unsigned char*>(jws.signature.data()),
                                   jws.signature.size()));
}

}  // namespace

// ParseSignatureAlgorithm reads these names backwards, so they must be distinct and spelled
// exactly as in token headers.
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

namespace {

// Both the lookup by name and CanVerifySomeToken walk this list. An algorithm added to the enum
// and to Name() but not here would still be refused as unsupported in a token header.
constexpr SignatureAlgorithm kAllAlgorithms[] = {
    SignatureAlgorithm::kRS256, SignatureAlgorithm::kRS384, SignatureAlgorithm::kRS512,
    SignatureAlgorithm::kPS256, SignatureAlgorithm::kPS384, SignatureAlgorithm::kPS512,
    SignatureAlgorithm::kES256, SignatureAlgorithm::kES384, SignatureAlgorithm::kES512,
    SignatureAlgorithm::kEdDSA};

}  // namespace

// Case matters, and an empty name matches nothing because no listed algorithm has an empty name.
std::optional<SignatureAlgorithm> ParseSignatureAlgorithm(std::string_view name) {
  for (SignatureAlgorithm a : kAllAlgorithms) {
    if (Name(a) == name) return a;
  }
  return std::nullopt;
}

// Tells without a token whether a set is of any use: one key that admits one algorithm is enough.
// No signature is computed; the answer comes from the members of the keys.
Status CanVerifySomeToken(const JwkSet& set) {
  const std::string_view none = "no key of the set can verify a token";
  if (set.empty()) {
    return Fail(Error::Wrap(none, JwsError(JoseStatus::kJwksNoMatchingKey, "the set is empty")));
  }
  std::optional<Error> first;
  for (std::size_t i = 0; i < set.size(); ++i) {
    const Jwk& key = set.Keys()[i];
    for (SignatureAlgorithm a : kAllAlgorithms) {
      if (KeyAdmits(key, a)) return {};
    }
    // Only the first key's reason is kept, though the later keys are still tried. As the set is
    // not empty, `first` holds a value whenever the loop runs to its end.
    if (first) continue;
    // Why not, by the key's own algorithm when it names one.
    const SignatureAlgorithm alg =
        ParseSignatureAlgorithm(key.Algorithm()).value_or(SignatureAlgorithm::kRS256);
    std::string which = fmt::format("key {}", i);
    if (!key.KeyId().empty()) which += fmt::format(" (kid {})", json::Quote(key.KeyId()));
    // Taking the error is valid because `alg` is one of the algorithms just tried, all of which
    // this key refused.
    first = Error::Wrap(which, KeyAdmits(key, alg).error());
  }
  return Fail(Error::Wrap(none, std::move(*first)));
}

// Compares type and curve only; "use" and "alg" are KeyAdmits' concern. Each ES algorithm is tied
// to a single curve, so a P-384 key does not fit ES256, while the six RSA algorithms share one key
// type.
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

namespace {

Status CheckEdDSAHeader(std::string_view protected_header_json) {
  // The header is searched as text, not parsed, so the member must be written without spaces:
  // {"alg": "EdDSA"} is refused.
  if (protected_header_json.find("\"alg\":\"EdDSA\"") == std::string_view::npos) {
    return Fail(
        JwsError(JoseStatus::kSignBadHeader, "protected header must carry \"alg\":\"EdDSA\""));
  }
  return {};
}

// The Ed25519 secret of `key`, or why it cannot sign.
Result<const unsigned char*> EdDSASecret(const Jwk& key) {
  const JwkData* d = JwkAccess::Data(key);
  // An empty Jwk has no data and is reported as a mismatch, like a key of another type.
  if (d == nullptr || d->type != KeyType::kOkp) {
    return Fail(JwsError(JoseStatus::kKeyAlgMismatch, "EdDSA needs an Ed25519 key"));
  }
  if (!d->has_private)
    return Fail(JwsError(JoseStatus::kKeyNotPrivate, "EdDSA signing needs a private key"));
  // Points into the key's own data and is not a copy, so the key must stay alive until the signing
  // is done.
  return d->ed_secret.data();
}

// Appends "." + the payload, signs everything in `out` and appends "." + the signature.
std::string FinishEdDSA(std::string out, std::string_view payload, const unsigned char* secret) {
  out.push_back('.');
  base64::AppendEncoded(out, payload, base64::kRawUrl);
  unsigned char sig[crypto_sign_BYTES];
  // `out` holds exactly "header.payload" at this moment, which is what gets signed; the second dot
  // must not be added sooner. The length output is null because a detached Ed25519 signature has a
  // fixed size.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(out.data()), out.size(),
                       secret);
  out.push_back('.');
  base64::AppendEncoded(out, std::span<const unsigned char>(sig, sizeof sig), base64::kRawUrl);
  return out;
}

// The exact number of characters FinishEdDSA appends, so that one reservation holds the whole
// token. A 10-byte payload takes 1 + 14 + 1 + 86 = 102, where 86 is the unpadded base64url length
// of the 64-byte signature.
std::size_t TailLength(std::string_view payload) {
  return 1 + base64::EncodedLength(payload.size(), base64::kRawUrl) + 1 +
         base64::EncodedLength(crypto_sign_BYTES, base64::kRawUrl);
}

}  // namespace

Result<std::string> SignEdDSA(std::string_view protected_header_json, std::string_view payload,
                              const Jwk& key) {
  auto secret = EdDSASecret(key);
  if (!secret) return Fail(secret.error());
  if (auto s = CheckEdDSAHeader(protected_header_json); !s) return Fail(s.error());
  std::string out;
  out.reserve(base64::EncodedLength(protected_header_json.size(), base64::kRawUrl) +
              TailLength(payload));
  base64::AppendEncoded(out, protected_header_json, base64::kRawUrl);
  return FinishEdDSA(std::move(out), payload, *secret);
}

// Checks and encodes a header once, so that it can serve for many tokens; the SignEdDSA overload
// that takes the result does neither again.
Result<EdDSAHeader> EdDSAHeader::Make(std::string_view protected_header_json) {
  if (auto s = CheckEdDSAHeader(protected_header_json); !s) return Fail(s.error());
  std::string encoded;
  base64::AppendEncoded(encoded, protected_header_json, base64::kRawUrl);
  return EdDSAHeader(std::move(encoded));
}

Result<std::string> SignEdDSA(const EdDSAHeader& header, std::string_view payload, const Jwk& key) {
  auto secret = EdDSASecret(key);
  if (!secret) return Fail(secret.error());
  std::string out;
  out.reserve(header.Encoded().size() + TailLength(payload));
  out += header.Encoded();
  // Moving the string hands over the reserved buffer, so the payload and signature are appended
  // without copying the header again.
  return FinishEdDSA(std::move(out), payload, *secret);
}

Status VerifySignature(SignatureAlgorithm alg, const Jwk& key, std::string_view signing_input,
                       std::span<const unsigned char> signature) {
  const JwkData* d = JwkAccess::Data(key);
  // Guards callers that come here directly, but by type and curve only: a key's "use" and "alg"
  // are not looked at, which the token functions do through KeyAdmits beforehand.
  if (d == nullptr || !KeyFits(key, alg)) {
    return Fail(JwsError(JoseStatus::kKeyAlgMismatch,
                         fmt::format("key does not suit algorithm {}", Name(alg))));
  }
  if (alg == SignatureAlgorithm::kEdDSA) {
    internal::EnsureSodium();
    // The length has to be tested first: crypto_sign_verify_detached takes no signature length and
    // reads crypto_sign_BYTES bytes regardless.
    if (signature.size() != crypto_sign_BYTES ||
        crypto_sign_verify_detached(signature.data(),
                                    reinterpret_cast<const unsigned char*>(signing_input.data()),
                                    signing_input.size(), d->ed_public.data()) != 0) {
      return Fail(JwsError(JoseStatus::kJwsSignatureInvalid, "signature does not verify"));
    }
    return {};
  }
  if (d->type == KeyType::kRsa) {
    return Checked(internal::CheckSignature(alg, *d, signing_input, signature));
  }
  // KeyFits has ruled out symmetric keys, and Ed25519 and RSA have returned above, so only EC keys
  // are left.
  return VerifyEc(alg, *d, signing_input, signature);
}

// Only splits and decodes: no key is involved, so nothing in the result has been verified.
Result<ParsedJws> ParseJwsCompact(std::string_view compact) {
  return ParseCompact(compact, /*with_signing_input=*/true);
}

Result<ParsedJws> VerifyJws(std::string_view compact, const Jwk& key) {
  auto jws = ParseJwsCompact(compact);
  if (!jws) return jws;
  auto alg = HeaderAlgorithm(*jws);
  if (!alg) return Fail(alg.error());
  // The key is judged before any cryptography runs, so an unsuitable key gives its own reason and
  // not a failed signature.
  if (auto s = KeyAdmits(key, *alg); !s) return Fail(s.error());
  if (auto s = VerifyParsed(*jws, SigningInput(compact), *alg, key); !s) return Fail(s.error());
  return jws;
}

Result<ParsedJws> VerifyJwsWithKeySet(std::string_view compact, const JwkSet& keys,
                                      KeySelection selection) {
  return internal::VerifyJwsWithKeySet(compact, keys, selection, /*with_signing_input=*/true);
}

namespace internal {

Result<ParsedJws> VerifyJwsWithKeySet(std::string_view compact, const JwkSet& keys,
                                      KeySelection selection, bool with_signing_input) {
  auto jws = ParseCompact(compact, with_signing_input);
  if (!jws) return jws;
  auto alg = HeaderAlgorithm(*jws);
  if (!alg) return Fail(alg.error());
  const std::string_view signing_input = SigningInput(compact);
  if (selection == KeySelection::kByKeyId) {
    // Needed before the lookup, because an empty ID could match a key of the set that has none.
    if (jws->kid.empty())
      return Fail(JwsError(JoseStatus::kJwtMissingKid, "token header has no \"kid\""));
    const Jwk* key = keys.FindByKeyId(jws->kid);
    if (key == nullptr) {
      return Fail(JwsError(
          JoseStatus::kJwksKidNotFound,
          fmt::format("failed to find key with key ID {} in key set", json::Quote(jws->kid))));
    }
    if (auto s = KeyAdmits(*key, *alg); !s) return Fail(s.error());
    // The key ID settles the choice: if the named key does not verify the token, no other key is
    // tried.
    if (auto s = VerifyParsed(*jws, signing_input, *alg, *key); !s) return Fail(s.error());
    return jws;
  }
  // Tells the two final errors apart: some key was suitable but none verified the token, or no key
  // was suitable at all.
  bool tried = false;
  for (const Jwk& key : keys.Keys()) {
    // An unsuitable key is passed over and its reason dropped, so one encryption key in the set
    // does not stop the search.
    if (!KeyAdmits(key, *alg)) continue;
    tried = true;
    if (VerifyParsed(*jws, signing_input, *alg, key)) return jws;
  }
  if (tried)
    return Fail(
        JwsError(JoseStatus::kJwsSignatureInvalid, "no key of the set verifies the signature"));
  return Fail(JwsError(JoseStatus::kJwksNoMatchingKey,
                       fmt::format("no key of the set fits algorithm {}", Name(*alg))));
}

}  // namespace internal

}  // namespace brenvix::jose
