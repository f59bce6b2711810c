#include "token-issuer/relay/rsa_key_pair.h"

#include <fmt/format.h>

#include <atomic>

#include "platform/logging/logger.h"

namespace brenvix::relay {
namespace {

std::atomic<std::int64_t> undisposed{0};

}  // namespace

RSAKeyPair::RSAKeyPair(xrm::RawJSONWebKey raw_public_key, jose::Jwk private_jwk)
    : RawPublicKey(std::move(raw_public_key)), PrivateJWK(std::move(private_jwk)) {
  if (!PrivateJWK.Empty()) undisposed.fetch_add(1, std::memory_order_relaxed);
}

RSAKeyPair::~RSAKeyPair() {
  Dispose();
  if (!PrivateJWK.Empty()) undisposed.fetch_sub(1, std::memory_order_relaxed);
}

std::int64_t RSAKeyPair::Undisposed() { return undisposed.load(std::memory_order_relaxed); }

std::string KeyTypeName(const jose::Jwk& key) {
  if (key.Empty()) return "empty key";
  if (key.Type() == jose::KeyType::kOct) return "oct key";
  return fmt::format("{} {} key", jose::Name(key.Type()), key.HasPrivate() ? "private" : "public");
}

Result<xrm::RawJSONWebKey> RawPublicKeyOf(const jose::Jwk& key) {
  // Through the standard JSON form, so the record carries exactly the
  // members of an RSA public JWK.
  auto json = key.PublicKey().WithKeyId("").WithUse("").WithAlgorithm(std::string(kRelayKeyAlgorithm)).PublicJson();
  if (!json) return Fail(json.error());
  xrm::RawJSONWebKey raw;
  if (auto st = xrm::Unmarshal(*json, raw); !st) return Fail(st.error());
  return raw;
}

Result<std::unique_ptr<RSAKeyPair>> generateKeyPair() {
  auto key = jose::GenerateRsa(2048);
  if (!key) return Fail(key.error());
  auto raw = RawPublicKeyOf(*key);
  if (!raw) return Fail(raw.error());
  jose::Jwk private_jwk = key->WithAlgorithm(std::string(kRelayKeyAlgorithm));
  *key = jose::Jwk();  // the pair holds the only handle of the private key
  return std::make_unique<RSAKeyPair>(std::move(*raw), std::move(private_jwk));
}

Result<std::unique_ptr<RSAKeyPair>> RSAKeyPair::Clone() const {
  if (PrivateJWK.Empty()) return Failf("invalid encryption key");
  if (PrivateJWK.Type() != jose::KeyType::kRsa || !PrivateJWK.HasPrivate()) {
    return Failf("cannot clone key of type {}", KeyTypeName(PrivateJWK));
  }
  auto copy = jose::DeepCopy(PrivateJWK);
  if (!copy) return Fail(copy.error());
  jose::Jwk private_jwk = copy->WithKeyId("").WithUse("");
  *copy = jose::Jwk();
  return std::make_unique<RSAKeyPair>(RawPublicKey, std::move(private_jwk));
}

void RSAKeyPair::Dispose() {
  if (PrivateJWK.Empty()) return;
  if (PrivateJWK.Type() != jose::KeyType::kRsa || !PrivateJWK.HasPrivate()) {
    logging::GetLogger().Debug("don't know how to dispose private key",
                               {{"type", KeyTypeName(PrivateJWK)}});
    return;
  }
  // The pair holds the key's last handle: releasing it frees the OpenSSL key,
  // which clears the private exponent, the primes and every CRT value.
  PrivateJWK = jose::Jwk();
  undisposed.fetch_sub(1, std::memory_order_relaxed);
}

}  // namespace brenvix::relay
