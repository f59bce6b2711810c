// Opening the JWE in which the product reveals a value: only RSA-OAEP-256
// with A256GCM is accepted, compact or JSON serialization.
#pragma once

#include <expected>
#include <string_view>

#include "platform/core/error.h"
#include "platform/jose/jwk.h"
#include "platform/jose/secure_bytes.h"

namespace brenvix::relay {

struct JweFailure {
  // True when the message could not be read or uses another algorithm;
  // false when it could not be decrypted with the key.
  bool parsing = true;
  Error error;
};

// The plaintext, in memory that is wiped when released.
std::expected<jose::SecureBytes, JweFailure> OpenRevealedJwe(std::string_view jwe,
                                                              const jose::Jwk& private_key);

}  // namespace brenvix::relay
