// The cryptographic algorithms under JWE (RFC 7518), one function each.
// Internal to platform/jose.
#pragma once

#include <openssl/evp.h>

#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "platform/jose/jwe.h"
#include "platform/jose/secure_bytes.h"

namespace brenvix::jose::jwa {

std::size_t CekBytes(ContentEncryption enc);
std::size_t IvBytes(ContentEncryption enc);

struct Sealed {
  std::string ciphertext;
  std::string tag;
};

// Authenticated content encryption: AES-GCM, or AES-CBC with HMAC-SHA2
// (the key split MAC_KEY || ENC_KEY, the tag the first half of the HMAC over
// AAD || IV || ciphertext || AAD length in bits).
Result<Sealed> SealContent(ContentEncryption enc, const SecureBytes& cek, std::string_view iv,
                           std::string_view aad, std::string_view plaintext);
Result<SecureBytes> OpenContent(ContentEncryption enc, const SecureBytes& cek, std::string_view iv,
                                std::string_view aad, std::string_view ciphertext,
                                std::string_view tag);

// RSAES-OAEP with SHA-256 for both the digest and MGF1.
Result<std::string> RsaOaep256Encrypt(EVP_PKEY* pub, const SecureBytes& cek);
Result<SecureBytes> RsaOaep256Decrypt(EVP_PKEY* priv, std::string_view encrypted_key);

// AES Key Wrap (RFC 3394) with a 128/192/256-bit KEK.
Result<std::string> AesKeyWrap(const SecureBytes& kek, const SecureBytes& cek);
Result<SecureBytes> AesKeyUnwrap(const SecureBytes& kek, std::string_view wrapped);

// The ECDH shared secret Z of a private and a public key on the same curve.
Result<SecureBytes> EcdhSharedSecret(EVP_PKEY* priv, EVP_PKEY* peer);

// Concat KDF with SHA-256 (NIST SP 800-56A, as RFC 7518 section 4.6.2 uses
// it): AlgorithmID is the "enc" value for direct ECDH-ES and the "alg" value
// for the key-wrap variants; key_bytes is the length of the key derived.
SecureBytes ConcatKdf(const SecureBytes& z, std::size_t key_bytes, std::string_view algorithm_id,
                      std::string_view apu, std::string_view apv);

Result<SecureBytes> RandomBytes(std::size_t n);

}  // namespace brenvix::jose::jwa
