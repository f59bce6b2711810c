// Every way a JOSE operation can fail has one name, so callers and tests
// speak of failures by name and map them to their own codes.
//
// A failed operation returns a brenvix::Error whose payload is the
// JoseStatus; StatusOf finds it again, also through wrapping.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::jose {

enum class JoseStatus : std::uint8_t {
  // Keys.
  kJwkBadJson,             // the key (or key set) is not a JSON object of the right shape
  kJwkUnsupportedKeyType,  // "kty" is missing or not RSA, EC, OKP or oct
  kJwkUnsupportedCurve,    // "crv" is not P-256, P-384, P-521 or Ed25519
  kJwkBadMember,           // a key member is missing, not text, not base64url or of the wrong size
  kJwkInvalidKey,    // the members do not form a valid key (point off the curve, halves disagree)
  kJwkNotPublicKey,  // a symmetric key has no public form

  // Token shape: a text that is no compact JWS at all.
  kJwtBadFormat,  // not three dot-separated parts (JSON serializations included)

  // Signature verification.
  kJwsEmpty,                 // the empty text
  kJwsBadHeader,             // the protected header is not base64url of a JSON object
  kJwsBadPayload,            // the payload is not base64url
  kJwsBadSignatureEncoding,  // the signature is not base64url
  kJwsAlgNone,               // "alg" is "none"
  kJwsAlgUnsupported,        // "alg" is missing or names no algorithm verified here
  kJwsSymmetricRefused,      // HS256/384/512 or an "oct" key: a key set never verifies MACs
  kJwsCritUnsupported,       // a "crit" header names extensions not understood here
  kJwtMissingKid,            // the key set needs a "kid" header and the token has none
  kJwksKidNotFound,          // no key of the set has the token's "kid"
  kJwksKeyUseNotSig,         // the key's "use" is present and not "sig"
  kJwksKeyAlgUnsupported,    // the key's "alg" names no signature algorithm
  kJwksKidAlgMismatch,       // the token's "alg" does not fit the key ("alg" member or key type)
  kJwksNoMatchingKey,        // no key of the set fits and verifies (any-key selection)
  kJwsSignatureInvalid,      // the signature does not verify

  // Claims, after a good signature.
  kJwtClaimsParseError,  // the payload is not a JSON object, or a registered claim has the wrong
                         // type
  kJwtIssuedInFuture,    // "iat" lies after now
  kJwtExpired,           // "exp" is now or earlier
  kJwtNotYetValid,       // "nbf" lies after now
  kJwtMissingRequiredClaim,  // a claim the caller requires is absent

  // Signing.
  kKeyNotPrivate,   // signing or decryption needs the private half
  kKeyAlgMismatch,  // the key's type does not suit the algorithm asked for
  kSignBadHeader,   // the protected header given for signing does not name the algorithm

  // Encryption.
  kJweBadFormat,         // not a compact JWE, nor a flattened or general JSON one
  kJweBadHeader,         // a header is not a JSON object, members clash or are malformed
  kJweAlgUnsupported,    // key management algorithm not implemented (RSA1_5, RSA-OAEP, A128KW, ...)
  kJweAlgNotAllowed,     // key management algorithm implemented but not allowed by the caller
  kJweEncUnsupported,    // content encryption algorithm unknown or not allowed
  kJweZipUnsupported,    // compressed content is refused
  kJweCritUnsupported,   // a "crit" header names extensions not understood here
  kJweBadEphemeralKey,   // "epk" missing, malformed, off the curve or of another curve
  kJweDecryptionFailed,  // wrong key, damaged key, IV, ciphertext, tag or AAD

  // The crypto library or the random source failed.
  kCryptoFailure,
};

// Which side of the road a failure lies on; what a JWT verifier needs to tell
// signature failures from claim failures from unreadable input.
enum class FailureKind : std::uint8_t {
  kKey,           // a key could not be read or does not suit the operation
  kFormat,        // the input is not a JWS/JWT at all, or its claims cannot be read
  kVerification,  // the signature could not be verified (shape, key choice, algorithm, signature)
  kValidation,    // the signature is good but the claims fail (times, required claims)
  kEncryption,    // a JWE operation failed
  kInternal,      // the crypto library failed
};

FailureKind KindOf(JoseStatus s);
std::string_view Name(JoseStatus s);

// The status of a JOSE failure anywhere in the error's chain.
std::optional<JoseStatus> StatusOf(const Error& e);

// A JOSE failure: the text, with the status as payload.
Error MakeError(JoseStatus s, std::string text);

}  // namespace brenvix::jose
