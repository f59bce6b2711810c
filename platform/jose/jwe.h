// JSON Web Encryption (RFC 7516, algorithms of RFC 7518).
//
// Decryption reads the compact, flattened JSON and general JSON
// serializations; key management RSA-OAEP-256, ECDH-ES and
// ECDH-ES+A128KW/A192KW/A256KW (P-256/384/521). RSA1_5, RSA-OAEP (SHA-1),
// the symmetric and password algorithms are not implemented and always fail.
// Content: A128GCM, A192GCM, A256GCM, A128CBC-HS256, A192CBC-HS384,
// A256CBC-HS512. Compressed ("zip") content and unknown "crit" extensions
// are refused.
//
// Encryption writes the flattened JSON serialization for one recipient.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/error.h"
#include "platform/jose/jwk.h"
#include "platform/jose/secure_bytes.h"

namespace brenvix::jose {

enum class KeyManagement : std::uint8_t {
  kRsaOaep256,
  kEcdhEs,
  kEcdhEsA128Kw,
  kEcdhEsA192Kw,
  kEcdhEsA256Kw,
};

enum class ContentEncryption : std::uint8_t {
  kA128Gcm,
  kA192Gcm,
  kA256Gcm,
  kA128CbcHs256,
  kA192CbcHs384,
  kA256CbcHs512,
};

std::string_view Name(KeyManagement a);
std::string_view Name(ContentEncryption e);
std::optional<KeyManagement> ParseKeyManagement(std::string_view name);
std::optional<ContentEncryption> ParseContentEncryption(std::string_view name);

struct JweDecryptOptions {
  // The key management algorithms the caller accepts; a message for any
  // other fails with kJweAlgNotAllowed (kJweAlgUnsupported when not
  // implemented at all). Empty accepts none.
  std::vector<KeyManagement> allowed_key_management;
  // Empty accepts every content encryption listed above.
  std::vector<ContentEncryption> allowed_content;
};

// Decrypts with `key` (its private half). With several recipients, each one
// whose algorithm is allowed (and whose "kid", when both have one, equals
// the key's) is tried in order. Every cryptographic failure (another key, a
// damaged part) reads the same: kJweDecryptionFailed.
Result<SecureBytes> DecryptJwe(std::string_view message, const Jwk& key,
                               const JweDecryptOptions& options);

// Encrypts to `recipient` (public or private half; only the public half is
// used). The protected header holds "alg", "enc", "epk" for the ECDH-ES
// algorithms and "kid" when the key has one; the result is the flattened
// JSON serialization with "protected", "encrypted_key" (absent for direct
// ECDH-ES), "iv", "ciphertext" and "tag".
Result<std::string> EncryptJwe(std::string_view plaintext, const Jwk& recipient,
                               KeyManagement key_management,
                               ContentEncryption content = ContentEncryption::kA256Gcm);

}  // namespace brenvix::jose
