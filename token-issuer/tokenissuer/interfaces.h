// What the token issuer needs of its collaborators: where authenticators
// come from, and the key that signs tokens.
#pragma once

#include <memory>
#include <string_view>

#include "platform/core/context.h"
#include "platform/core/error.h"
#include "platform/jose/jwk.h"
#include "token-issuer/authenticator/workload_authenticator.h"

namespace brenvix::signer {
class Signer;
}

namespace brenvix::tokenissuer {

class AuthenticatorResolver {
 public:
  virtual ~AuthenticatorResolver() = default;
  // The request's own authenticator for the team's workload connection,
  // used by that request and then dropped.
  virtual Result<authenticator::RequestAuthenticator> GetWorkloadAuthenticator(
      const Context& ctx, std::string_view team_name, std::string_view connection_name) = 0;
};

class Signer {
 public:
  virtual ~Signer() = default;
  virtual const jose::Jwk& PrivateKey() const = 0;
  virtual const jose::Jwk& PublicKey() const = 0;
};

// The process's key holder seen as a token Signer.
std::shared_ptr<const Signer> SignerOf(std::shared_ptr<const signer::Signer> keys);

}  // namespace brenvix::tokenissuer
