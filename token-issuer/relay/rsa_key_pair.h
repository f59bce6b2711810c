// The relay's RSA key pairs: the public half goes to the product with every
// reveal request, the private half decrypts the JWE that comes back.
//
// A pair has one holder at a time (the key pool's queue, the shared key
// cache, or one caller). The holder disposes it when letting go; the
// destructor does so as well, so a pair is never dropped undisposed.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "client/xrm/models/json_web_keys.h"
#include "platform/core/error.h"
#include "platform/jose/jwk.h"

namespace brenvix::relay {

// The key-management algorithm the relay asks the product to encrypt with.
inline constexpr std::string_view kRelayKeyAlgorithm = "RSA-OAEP-256";

class RSAKeyPair {
 public:
  RSAKeyPair(xrm::RawJSONWebKey raw_public_key, jose::Jwk private_jwk);
  ~RSAKeyPair();
  RSAKeyPair(const RSAKeyPair&) = delete;
  RSAKeyPair& operator=(const RSAKeyPair&) = delete;

  // An independent private copy: disposing either leaves the other usable.
  // Fails with "invalid encryption key" once disposed.
  Result<std::unique_ptr<RSAKeyPair>> Clone() const;

  // Releases the private key; its private values are overwritten with zeros
  // as it goes. The public half stays. A second call does nothing.
  void Dispose();

  // How many pairs in the process still hold a private key (tests use it
  // to show that every copy handed out was disposed).
  static std::int64_t Undisposed();

  // Exactly kty, alg, n and e.
  xrm::RawJSONWebKey RawPublicKey;
  // The private key with the algorithm RSA-OAEP-256; empty once disposed.
  jose::Jwk PrivateJWK;
};

// A fresh RSA-2048 pair (public exponent 65537) from the system's random
// source.
Result<std::unique_ptr<RSAKeyPair>> generateKeyPair();

// The pair's public half as the product's JSON Web Key record.
Result<xrm::RawJSONWebKey> RawPublicKeyOf(const jose::Jwk& key);

// A readable name of what a key handle holds ("RSA private key", ...).
std::string KeyTypeName(const jose::Jwk& key);

}  // namespace brenvix::relay
