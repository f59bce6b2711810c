// The protected header of a connection's access tokens,
// {"alg":"EdDSA","jwk_proof":"<the registration's signature>","typ":"JWT+BVXAT"}:
// the same for every token of the connection, so it is written once, as the
// connection's record is prepared, instead of for every token.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "platform/jose/jws.h"

namespace brenvix::tokenissuer::models {

// The header's "typ".
inline constexpr std::string_view kTokenType = "JWT+BVXAT";

class TokenHeader {
 public:
  // `proof` is the authenticator's JWKProof(), "" without a signature.
  explicit TokenHeader(std::string_view proof);

  // The compact JSON text, members in ascending order, the proof escaped as
  // the system's JSON writer escapes it.
  const std::string& Json() const { return json_; }
  // The same, encoded for signing; null if the signer would refuse it.
  const jose::EdDSAHeader* Signing() const { return signing_ ? &*signing_ : nullptr; }

 private:
  std::string json_;
  std::optional<jose::EdDSAHeader> signing_;
};

}  // namespace brenvix::tokenissuer::models
