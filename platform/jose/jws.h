// JSON Web Signatures (RFC 7515) in the compact serialization: EdDSA
// signing, and verification of RS*, PS*, ES* (raw r||s) and EdDSA.
// "none" and the HMAC algorithms are never verified.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/jose/jwk.h"

namespace brenvix::jose {

enum class SignatureAlgorithm : std::uint8_t {
  kRS256,
  kRS384,
  kRS512,
  kPS256,
  kPS384,
  kPS512,
  kES256,
  kES384,
  kES512,
  kEdDSA,
};

std::string_view Name(SignatureAlgorithm a);
// nullopt for anything not in the list above ("none", "HS256", ...).
std::optional<SignatureAlgorithm> ParseSignatureAlgorithm(std::string_view name);
// Whether `key` can verify `alg` by its type (and curve); ignores "alg"/"use".
bool KeyFits(const Jwk& key, SignatureAlgorithm alg);
// Whether some key of `set` could verify a token as VerifyJwsWithKeySet
// verifies them: a set of symmetric keys, of keys for encryption only, or of
// none fails, naming why its first key cannot.
Status CanVerifySomeToken(const JwkSet& set);

// Signs `payload` with an Ed25519 private key and returns the compact
// serialization. `protected_header_json` is the exact header text to encode;
// it must carry "alg":"EdDSA" (the caller writes the header so that its
// members come out in its own order).
Result<std::string> SignEdDSA(std::string_view protected_header_json, std::string_view payload,
                              const Jwk& key);

// A protected header that many EdDSA signatures share, checked and
// base64url-encoded once.
class EdDSAHeader {
 public:
  // Fails as SignEdDSA does for a header without "alg":"EdDSA".
  static Result<EdDSAHeader> Make(std::string_view protected_header_json);
  const std::string& Encoded() const { return encoded_; }

 private:
  explicit EdDSAHeader(std::string encoded) : encoded_(std::move(encoded)) {}
  std::string encoded_;
};

// The same token as SignEdDSA with the header's text.
Result<std::string> SignEdDSA(const EdDSAHeader& header, std::string_view payload, const Jwk& key);

// Checks a raw JOSE signature (ES*: r||s, each half the field size).
Status VerifySignature(SignatureAlgorithm alg, const Jwk& key, std::string_view signing_input,
                       std::span<const unsigned char> signature);

// A compact JWS split and decoded, not yet verified.
struct ParsedJws {
  std::string header_json;    // decoded protected header text
  std::string payload;        // decoded payload bytes
  std::string alg;            // the header's "alg" text
  std::string kid;            // the header's "kid" text, empty when absent
  bool crit = false;          // the header has a "crit" member
  std::string signing_input;  // first two parts with their dot
  std::string signature;      // decoded signature bytes
};

// Splits and decodes. The empty text, a text not of three parts, and
// undecodable parts fail with their own statuses; no algorithm check here.
// The header must be one JSON object; of its top-level members (a repeated
// name counts with its last value) "alg" and "kid", when present, must be
// text.
Result<ParsedJws> ParseJwsCompact(std::string_view compact);

// Verifies against one key: the header's "alg" must be a supported
// signature algorithm that fits the key (and equals the key's "alg" member
// when it has one).
Result<ParsedJws> VerifyJws(std::string_view compact, const Jwk& key);

enum class KeySelection : std::uint8_t {
  // The header must carry "kid"; the key is the first of the set with it.
  kByKeyId,
  // Every key of the set is tried; no "kid" needed. Keys whose "use" is
  // not "sig", or whose type or "alg" does not fit the token's "alg", are
  // skipped.
  kAnyKey,
};

// Verifies against a key set. Symmetric keys and HMAC algorithms are
// refused: a key published in a set is public, so a MAC under it proves
// nothing. A key's "use" other than "sig" is refused; a key's "alg" must be a
// signature algorithm and equal the token's; a key without "alg" admits the
// algorithms that fit its type.
Result<ParsedJws> VerifyJwsWithKeySet(std::string_view compact, const JwkSet& keys,
                                      KeySelection selection = KeySelection::kByKeyId);

}  // namespace brenvix::jose
