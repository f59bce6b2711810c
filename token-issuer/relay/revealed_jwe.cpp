/*
 * Decrypts a revealed JWE and, on failure, uses the JOSE status to tell an unreadable message from
 * one the key could not open.
 */
#include "token-issuer/relay/revealed_jwe.h"

#include "platform/jose/jwe.h"
#include "platform/jose/status.h"

namespace brenvix::relay {

std::expected<jose::SecureBytes, JweFailure> OpenRevealedJwe(std::string_view jwe,
                                                              const jose::Jwk& private_key) {
  // These lists limit what is accepted, whatever algorithms the message's header names.
  static const jose::JweDecryptOptions kOptions{{jose::KeyManagement::kRsaOaep256},
                                                {jose::ContentEncryption::kA256Gcm}};
  auto plain = jose::DecryptJwe(jwe, private_key, kOptions);
  if (plain) return std::move(*plain);
  bool parsing = true;
  // An error without a JOSE status counts as bad format, so parsing stays true, as it does for
  // statuses not listed.
  switch (jose::StatusOf(plain.error()).value_or(jose::JoseStatus::kJweBadFormat)) {
    case jose::JoseStatus::kJweDecryptionFailed:
    case jose::JoseStatus::kKeyNotPrivate:
    case jose::JoseStatus::kKeyAlgMismatch:
    case jose::JoseStatus::kCryptoFailure:
      parsing = false;
      break;
    default:
      break;
  }
  return std::unexpected(JweFailure{parsing, plain.error()});
}

}  // namespace brenvix::relay
