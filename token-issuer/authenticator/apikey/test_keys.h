// Workload API keys made in tests: signed with a fresh Ed25519 key, with
// every byte of the payload under the test's control.
#pragma once

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <array>
#include <span>
#include <string>

#include "platform/core/base64.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "token-issuer/authenticator/apikey/api_key.h"

namespace brenvix::authenticator::apikey::testing {

// The hash the product stores for a secret: standard base64 of its
// HMAC-SHA3-256 under the connection's pepper.
inline std::string HashB64(std::span<const unsigned char> pepper,
                           std::span<const unsigned char> secret) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha3_256(), pepper.data(), static_cast<int>(pepper.size()), secret.data(), secret.size(),
       out, &n);
  return base64::Encode(std::span<const unsigned char>(out, n), base64::kStd);
}

struct Signer {
  jose::Jwk key = *jose::GenerateEd25519();

  std::shared_ptr<const jose::JwkSet> PublicSet() const {
    return std::make_shared<const jose::JwkSet>(std::vector<jose::Jwk>{key.PublicKey()});
  }

  // A key signed by this signer.
  APIKey Make(std::uint32_t version, unsigned char secret_fill = 0x5a) const {
    APIKey k;
    for (std::size_t i = 0; i < k.KeyID.size(); ++i)
      k.KeyID[i] = static_cast<unsigned char>(0xa0 + i);
    k.SecretVersion = version;
    k.Secret.fill(secret_fill);
    auto content = SignedContent(k);
    auto jws = jose::SignEdDSA(
        R"({"alg":"EdDSA"})",
        std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), key);
    std::string sig = *base64::Decode(jws->substr(jws->rfind('.') + 1), base64::kRawUrl);
    std::copy(sig.begin(), sig.end(), k.Signature.begin());
    return k;
  }
};

inline std::string Payload(const APIKey& k) {
  std::string p(reinterpret_cast<const char*>(k.KeyID.data()), 8);
  for (int s = 24; s >= 0; s -= 8) p.push_back(static_cast<char>(k.SecretVersion >> s));
  p.append(reinterpret_cast<const char*>(k.Secret.data()), 32);
  p.append(reinterpret_cast<const char*>(k.Signature.data()), 64);
  return p;
}

inline std::string Text(const APIKey& k) {
  return std::string(kPrefix) + base64::Encode(Payload(k), base64::kRawUrl);
}

}  // namespace brenvix::authenticator::apikey::testing
