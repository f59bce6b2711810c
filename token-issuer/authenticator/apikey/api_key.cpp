#include "token-issuer/authenticator/apikey/api_key.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <cstring>

#include "platform/core/base64.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::apikey {
namespace {

namespace ec = tokenissuer::errors;

int Sextet(char c, bool url) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == (url ? '-' : '+')) return 62;
  if (c == (url ? '_' : '/')) return 63;
  return -1;
}

std::string EncodeHeader() {
  // Written once by hand: one member, no white space.
  static constexpr std::string_view kHeader = R"({"alg":"EdDSA"})";
  return base64::Encode(kHeader, base64::kRawUrl);
}

}  // namespace

APIKey::~APIKey() { OPENSSL_cleanse(Secret.data(), Secret.size()); }

std::string APIKey::CredentialID() const {
  constexpr char kHex[] = "0123456789abcdef";
  std::string out(KeyID.size() * 2, '\0');
  for (std::size_t i = 0; i < KeyID.size(); ++i) {
    out[2 * i] = kHex[static_cast<unsigned char>(KeyID[i]) >> 4];
    out[2 * i + 1] = kHex[static_cast<unsigned char>(KeyID[i]) & 0xF];
  }
  return out;
}

Result<std::string> DecodeBase64(std::string_view text, bool url, bool padded) {
  auto bad = [](std::size_t at) {
    return Fail(Error(fmt::format("illegal base64 data at input byte {}", at)));
  };
  std::string out;
  out.reserve(text.size() * 3 / 4);
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') break;
    int v = Sextet(c, url);
    if (v < 0) return bad(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  std::size_t data_len = i;
  if (data_len % 4 == 1) return bad(i < text.size() ? i : data_len - 1);
  if (i < text.size()) {
    // Padding: allowed only in the padded form, exactly up to a multiple of 4.
    if (!padded) return bad(i);
    std::size_t need = (4 - data_len % 4) % 4;
    if (need == 0) return bad(i);
    for (std::size_t k = 0; k < need; ++k) {
      if (i + k >= text.size() || text[i + k] != '=')
        return bad(i + k < text.size() ? i + k : text.size());
    }
    if (i + need != text.size()) return bad(i + need);
  } else if (padded && data_len % 4 != 0) {
    return bad(data_len);
  }
  return out;
}

Result<APIKey> ParseAPIKeyString(std::string_view text) {
  if (!text.starts_with(kPrefix)) {
    return Fail(ec::kMalformedAPIKey.With(fmt::format("missing \"{}\" prefix", kPrefix)));
  }
  auto payload = DecodeBase64(text.substr(kPrefix.size()), /*url=*/true, /*padded=*/false);
  if (!payload)
    return Fail(ec::kMalformedAPIKey.With("base64 decode: " + payload.error().Message()));
  if (payload->size() != kPayloadSize) {
    return Fail(ec::kMalformedAPIKey.With(
        fmt::format("payload length {}, want {}", payload->size(), kPayloadSize)));
  }
  const auto* p = reinterpret_cast<const unsigned char*>(payload->data());
  APIKey k;
  std::memcpy(k.KeyID.data(), p, 8);
  k.SecretVersion = (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) |
                    (std::uint32_t{p[10]} << 8) | p[11];
  std::memcpy(k.Secret.data(), p + 12, 32);
  std::memcpy(k.Signature.data(), p + 44, 64);
  OPENSSL_cleanse(payload->data(), payload->size());
  return k;
}

std::array<unsigned char, kSignedContentSize> SignedContent(const APIKey& key) {
  std::array<unsigned char, kSignedContentSize> c{};
  std::memcpy(c.data(), kPrefix.data(), kPrefix.size());
  c[10] = 0;
  std::memcpy(c.data() + 11, key.KeyID.data(), 8);
  c[19] = static_cast<unsigned char>(key.SecretVersion >> 24);
  c[20] = static_cast<unsigned char>(key.SecretVersion >> 16);
  c[21] = static_cast<unsigned char>(key.SecretVersion >> 8);
  c[22] = static_cast<unsigned char>(key.SecretVersion);
  std::memcpy(c.data() + 23, key.Secret.data(), 32);
  return c;
}

const std::string& JWSHeader() {
  static const std::string h = EncodeHeader();
  return h;
}

namespace {
// Built during start-up, before any request.
[[maybe_unused]] const std::string& kHeaderAtStart = JWSHeader();
}  // namespace

std::string BuildJWS(const APIKey& key) {
  auto content = SignedContent(key);
  std::string jws = JWSHeader();
  jws += '.';
  jws += base64::Encode(std::span<const unsigned char>(content), base64::kRawUrl);
  jws += '.';
  jws += base64::Encode(std::span<const unsigned char>(key.Signature), base64::kRawUrl);
  OPENSSL_cleanse(content.data(), content.size());
  return jws;
}

bool VerifySignature(const APIKey& key, const jose::JwkSet& keys) {
  // The JWS signing input, verified directly: the header is our own
  // constant, so there is nothing to parse back.
  auto content = SignedContent(key);
  std::string input = JWSHeader();
  input += '.';
  input += base64::Encode(std::span<const unsigned char>(content), base64::kRawUrl);
  OPENSSL_cleanse(content.data(), content.size());
  bool ok = false;
  for (const jose::Jwk& k : keys.Keys()) {
    if (!k.Use().empty() && k.Use() != "sig") continue;
    if (!k.Algorithm().empty() && k.Algorithm() != "EdDSA") continue;
    if (!jose::KeyFits(k, jose::SignatureAlgorithm::kEdDSA)) continue;
    if (jose::VerifySignature(jose::SignatureAlgorithm::kEdDSA, k, input, key.Signature)) {
      ok = true;
      break;
    }
  }
  OPENSSL_cleanse(input.data(), input.size());
  return ok;
}

std::optional<std::string> SelectExpectedHash(
    std::uint32_t version, const xrm::WorkloadConnectionAPIKeyValidationMetadata* r) {
  if (r == nullptr) return std::nullopt;
  // The record's versions are signed 32-bit; compare bit for bit.
  if (static_cast<std::uint32_t>(r->SecretHashVersion) == version && !r->SecretHash.empty()) {
    return r->SecretHash;
  }
  if (r->NextSecretHashVersion && r->NextSecretHash &&
      static_cast<std::uint32_t>(*r->NextSecretHashVersion) == version &&
      !r->NextSecretHash->empty()) {
    return *r->NextSecretHash;
  }
  return std::nullopt;
}

}  // namespace brenvix::authenticator::apikey
