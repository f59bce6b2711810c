// Encryption of secret values to the team vault's key set.
#pragma once

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/jose/jwe.h"
#include "platform/jose/jwk.h"

namespace xrm {

// The preferred key: the lowest rank of its "alg" (ECDH-ES+A256KW 1,
// ECDH-ES+A192KW 2, ECDH-ES+A128KW 3, ECDH-ES 4, RSA-OAEP-256 5), the
// earliest among equals; keys of any other "alg" are never chosen.
brenvix::Result<brenvix::jose::Jwk> GetPreferredKey(const brenvix::jose::JwkSet& keys);

// A key set used as the recipient source of one encryption.
class JWKEncryptor {
 public:
  explicit JWKEncryptor(brenvix::jose::JwkSet keys) : keys_(std::move(keys)) {}
  // The flattened JSON serialization, to the preferred key's public half.
  brenvix::Result<std::string> Encrypt(std::string_view plaintext,
                                       brenvix::jose::ContentEncryption enc) const;

 private:
  brenvix::jose::JwkSet keys_;
};

// "can't find the public key from the JWKS"
const brenvix::Error& ErrNoPublicKey();
// "can't find the preferred key from the JWKS"
const brenvix::Error& ErrNoPreferredKey();

}  // namespace xrm
