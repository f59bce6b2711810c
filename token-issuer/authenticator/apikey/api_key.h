// The workload API key: "bvxkey_v1_" and the unpadded URL-safe base64 of a
// 108-byte payload (key id, secret version, secret, and the product's
// Ed25519 signature over the rest).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/core/error.h"
#include "token-issuer/models/sdk_records.h"

namespace brenvix::jose {
class JwkSet;
}

namespace brenvix::authenticator::apikey {

inline constexpr std::string_view kPrefix = "bvxkey_v1_";
inline constexpr std::size_t kPayloadSize = 108;
inline constexpr std::size_t kSignedContentSize = 55;

// The parsed key, the identity document of the API-key authenticator. The
// secret is wiped when the value goes away.
struct APIKey {
  std::array<unsigned char, 8> KeyID{};
  std::uint32_t SecretVersion = 0;
  std::array<unsigned char, 32> Secret{};
  std::array<unsigned char, 64> Signature{};

  APIKey() = default;
  APIKey(const APIKey&) = default;
  APIKey& operator=(const APIKey&) = default;
  ~APIKey();

  // Lower-case hex of KeyID: the key's credential id.
  std::string CredentialID() const;
};

// Failures carry code 2123 ("malformed api key").
Result<APIKey> ParseAPIKeyString(std::string_view text);

// What the product signed: the prefix, a zero byte, KeyID, SecretVersion
// (big-endian) and Secret.
std::array<unsigned char, kSignedContentSize> SignedContent(const APIKey& key);

// The protected header {"alg":"EdDSA"} as unpadded URL-safe base64.
const std::string& JWSHeader();

// "<header>.<content>.<signature>" in compact JWS form.
std::string BuildJWS(const APIKey& key);

// True when some key of `keys` verifies the signature with EdDSA. No key id
// is needed; keys meant for anything but signing are not tried.
bool VerifySignature(const APIKey& key, const jose::JwkSet& keys);

// The stored hash for the key's secret version: the current one first, then
// the next one during a rotation; none when neither applies.
// The text is the record's own, valid while the record is.
std::optional<std::string_view> SelectExpectedHash(
    std::uint32_t version, const xrm::WorkloadConnectionAPIKeyValidationMetadata* record);

// Lenient RFC 4648 decoding: bits after the last full byte are ignored, not
// required to be zero; the message names the first bad input byte.
Result<std::string> DecodeBase64(std::string_view text, bool url_alphabet, bool padded);
// The same into `out`: returns how many bytes the text decodes to, of which
// only the first out.size() are written.
Result<std::size_t> DecodeBase64Into(std::string_view text, bool url_alphabet, bool padded,
                                     std::span<unsigned char> out);

}  // namespace brenvix::authenticator::apikey
