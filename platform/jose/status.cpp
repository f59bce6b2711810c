/*
 * Turns a JoseStatus into a broad FailureKind or a fixed text, and carries it into and out of a
 * brenvix::Error. A failing operation calls MakeError, which stores the status as the error's
 * typed payload. A caller hands that error to StatusOf to get the status back, then to KindOf or
 * Name to act on it or print it. The functions share no state, so they can be called in any order.
 */
#include "platform/jose/status.h"

#include <utility>

namespace brenvix::jose {

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// status added to the enum but not sorted here.
FailureKind KindOf(JoseStatus s) {
  using S = JoseStatus;
  switch (s) {
    case S::kJwkBadJson:
    case S::kJwkUnsupportedKeyType:
    case S::kJwkUnsupportedCurve:
    case S::kJwkBadMember:
    case S::kJwkInvalidKey:
    case S::kJwkNotPublicKey:
    case S::kKeyNotPrivate:
    case S::kKeyAlgMismatch:
    case S::kSignBadHeader:
      return FailureKind::kKey;
    // kFormat does not imply a bad signature: kJwtClaimsParseError arises after the signature has
    // verified, while kJwtBadFormat arises before any check.
    case S::kJwtBadFormat:
    case S::kJwtClaimsParseError:
      return FailureKind::kFormat;
    // Unreadable parts of a token count as verification failures, not format ones. The empty text
    // gives kVerification, while a text with two parts gives kFormat through kJwtBadFormat.
    case S::kJwsEmpty:
    case S::kJwsBadHeader:
    case S::kJwsBadPayload:
    case S::kJwsBadSignatureEncoding:
    case S::kJwsAlgNone:
    case S::kJwsAlgUnsupported:
    case S::kJwsSymmetricRefused:
    case S::kJwsCritUnsupported:
    case S::kJwtMissingKid:
    case S::kJwksKidNotFound:
    case S::kJwksKeyUseNotSig:
    case S::kJwksKeyAlgUnsupported:
    case S::kJwksKidAlgMismatch:
    case S::kJwksNoMatchingKey:
    case S::kJwsSignatureInvalid:
      return FailureKind::kVerification;
    case S::kJwtIssuedInFuture:
    case S::kJwtExpired:
    case S::kJwtNotYetValid:
    case S::kJwtMissingRequiredClaim:
      return FailureKind::kValidation;
    // Shape errors of a JWE stay in kEncryption too, so a caller sees one kind for a failed
    // decryption whatever the stage.
    case S::kJweBadFormat:
    case S::kJweBadHeader:
    case S::kJweAlgUnsupported:
    case S::kJweAlgNotAllowed:
    case S::kJweEncUnsupported:
    case S::kJweZipUnsupported:
    case S::kJweCritUnsupported:
    case S::kJweBadEphemeralKey:
    case S::kJweDecryptionFailed:
      return FailureKind::kEncryption;
    case S::kCryptoFailure:
      return FailureKind::kInternal;
  }
  // Reached only by a value that is no enumerator, such as static_cast<JoseStatus>(200), which the
  // uint8_t base type permits.
  return FailureKind::kInternal;
}

// Each text is the enumerator without its leading k. The views point at string literals, so they
// stay valid for the whole run and need no owner.
std::string_view Name(JoseStatus s) {
  using S = JoseStatus;
  switch (s) {
    case S::kJwkBadJson:
      return "JwkBadJson";
    case S::kJwkUnsupportedKeyType:
      return "JwkUnsupportedKeyType";
    case S::kJwkUnsupportedCurve:
      return "JwkUnsupportedCurve";
    case S::kJwkBadMember:
      return "JwkBadMember";
    case S::kJwkInvalidKey:
      return "JwkInvalidKey";
    case S::kJwkNotPublicKey:
      return "JwkNotPublicKey";
    case S::kJwtBadFormat:
      return "JwtBadFormat";
    case S::kJwsEmpty:
      return "JwsEmpty";
    case S::kJwsBadHeader:
      return "JwsBadHeader";
    case S::kJwsBadPayload:
      return "JwsBadPayload";
    case S::kJwsBadSignatureEncoding:
      return "JwsBadSignatureEncoding";
    case S::kJwsAlgNone:
      return "JwsAlgNone";
    case S::kJwsAlgUnsupported:
      return "JwsAlgUnsupported";
    case S::kJwsSymmetricRefused:
      return "JwsSymmetricRefused";
    case S::kJwsCritUnsupported:
      return "JwsCritUnsupported";
    case S::kJwtMissingKid:
      return "JwtMissingKid";
    case S::kJwksKidNotFound:
      return "JwksKidNotFound";
    case S::kJwksKeyUseNotSig:
      return "JwksKeyUseNotSig";
    case S::kJwksKeyAlgUnsupported:
      return "JwksKeyAlgUnsupported";
    case S::kJwksKidAlgMismatch:
      return "JwksKidAlgMismatch";
    case S::kJwksNoMatchingKey:
      return "JwksNoMatchingKey";
    case S::kJwsSignatureInvalid:
      return "JwsSignatureInvalid";
    case S::kJwtClaimsParseError:
      return "JwtClaimsParseError";
    case S::kJwtIssuedInFuture:
      return "JwtIssuedInFuture";
    case S::kJwtExpired:
      return "JwtExpired";
    case S::kJwtNotYetValid:
      return "JwtNotYetValid";
    case S::kJwtMissingRequiredClaim:
      return "JwtMissingRequiredClaim";
    case S::kKeyNotPrivate:
      return "KeyNotPrivate";
    case S::kKeyAlgMismatch:
      return "KeyAlgMismatch";
    case S::kSignBadHeader:
      return "SignBadHeader";
    case S::kJweBadFormat:
      return "JweBadFormat";
    case S::kJweBadHeader:
      return "JweBadHeader";
    case S::kJweAlgUnsupported:
      return "JweAlgUnsupported";
    case S::kJweAlgNotAllowed:
      return "JweAlgNotAllowed";
    case S::kJweEncUnsupported:
      return "JweEncUnsupported";
    case S::kJweZipUnsupported:
      return "JweZipUnsupported";
    case S::kJweCritUnsupported:
      return "JweCritUnsupported";
    case S::kJweBadEphemeralKey:
      return "JweBadEphemeralKey";
    case S::kJweDecryptionFailed:
      return "JweDecryptionFailed";
    case S::kCryptoFailure:
      return "CryptoFailure";
  }
  return "Unknown";
}

std::optional<JoseStatus> StatusOf(const Error& e) {
  // As gives null when it finds no JoseStatus, and that becomes nullopt. Otherwise the status is
  // copied out, so the result does not depend on the life of e.
  if (const JoseStatus* s = e.As<JoseStatus>()) return *s;
  return std::nullopt;
}

// WithPayload takes the text first and the status second, the reverse of this function's order.
Error MakeError(JoseStatus s, std::string text) { return Error::WithPayload(std::move(text), s); }

}  // namespace brenvix::jose
