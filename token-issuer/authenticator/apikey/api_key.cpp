#include "token-issuer/authenticator/apikey/api_key.h"

#include <fmt/format.h>
#include <openssl/crypto.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/core/base64.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "token-issuer/errors/errors.h"

namespace brenvix::authenticator::apikey {
namespace {

namespace ec = tokenissuer::errors;

// Each byte's six bits in one alphabet, or -1 for a byte outside it ("="
// included).
constexpr std::array<std::int8_t, 256> SextetTable(bool url) {
  std::array<std::int8_t, 256> t{};
  for (auto& v : t) v = -1;
  for (int i = 0; i < 26; ++i) {
    t['A' + i] = static_cast<std::int8_t>(i);
    t['a' + i] = static_cast<std::int8_t>(26 + i);
  }
  for (int i = 0; i < 10; ++i) t['0' + i] = static_cast<std::int8_t>(52 + i);
  t[url ? '-' : '+'] = 62;
  t[url ? '_' : '/'] = 63;
  return t;
}
constexpr auto kUrlSextets = SextetTable(true);
constexpr auto kStdSextets = SextetTable(false);

// Wipes a buffer of secret bytes when it goes out of scope.
class WipedOnExit {
 public:
  explicit WipedOnExit(std::span<unsigned char> b) : b_(b) {}
  WipedOnExit(const WipedOnExit&) = delete;
  WipedOnExit& operator=(const WipedOnExit&) = delete;
  ~WipedOnExit() { OPENSSL_cleanse(b_.data(), b_.size()); }

 private:
  std::span<unsigned char> b_;
};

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

Result<std::size_t> DecodeBase64Into(std::string_view text, bool url, bool padded,
                                     std::span<unsigned char> out) {
  auto bad = [](std::size_t at) {
    return Fail(Error(fmt::format("illegal base64 data at input byte {}", at)));
  };
  const auto& table = url ? kUrlSextets : kStdSextets;
  auto sextet = [&](std::size_t i) { return table[static_cast<unsigned char>(text[i])]; };
  std::size_t n = 0;  // bytes decoded, written while they fit
  auto put = [&](std::uint32_t byte) {
    if (n < out.size()) out[n] = static_cast<unsigned char>(byte);
    ++n;
  };
  // Whole groups of four symbols, three bytes each, up to the first group
  // with a byte outside the alphabet (or "=").
  std::size_t i = 0;
  for (; i + 4 <= text.size(); i += 4) {
    const int a = sextet(i), b = sextet(i + 1), c = sextet(i + 2), d = sextet(i + 3);
    if ((a | b | c | d) < 0) break;
    const auto v = static_cast<std::uint32_t>(a << 18 | b << 12 | c << 6 | d);
    put(v >> 16);
    put((v >> 8) & 0xFF);
    put(v & 0xFF);
  }
  // The rest a symbol at a time, from a group's start, up to the padding.
  std::uint32_t acc = 0;
  int bits = 0;
  for (; i < text.size(); ++i) {
    if (text[i] == '=') break;
    const int v = sextet(i);
    if (v < 0) return bad(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      put((acc >> bits) & 0xFF);
    }
  }
  const std::size_t data_len = i;
  if (data_len % 4 == 1) return bad(i < text.size() ? i : data_len - 1);
  if (i < text.size()) {
    // Padding: allowed only in the padded form, exactly up to a multiple of 4.
    if (!padded) return bad(i);
    const std::size_t need = (4 - data_len % 4) % 4;
    if (need == 0) return bad(i);
    for (std::size_t k = 0; k < need; ++k) {
      if (i + k >= text.size() || text[i + k] != '=')
        return bad(i + k < text.size() ? i + k : text.size());
    }
    if (i + need != text.size()) return bad(i + need);
  } else if (padded && data_len % 4 != 0) {
    return bad(data_len);
  }
  return n;
}

Result<std::string> DecodeBase64(std::string_view text, bool url, bool padded) {
  std::string out(text.size() / 4 * 3 + 2, '\0');
  auto n = DecodeBase64Into(text, url, padded,
                            std::span(reinterpret_cast<unsigned char*>(out.data()), out.size()));
  if (!n) return Fail(n.error());
  out.resize(*n);
  return out;
}

Result<APIKey> ParseAPIKeyString(std::string_view text) {
  if (!text.starts_with(kPrefix)) {
    return Fail(ec::kMalformedAPIKey.With(fmt::format("missing \"{}\" prefix", kPrefix)));
  }
  // Decoded in place; only the first kPayloadSize bytes of a longer text
  // are kept, its length still counted.
  std::array<unsigned char, kPayloadSize> p;
  WipedOnExit wipe(p);
  auto n = DecodeBase64Into(text.substr(kPrefix.size()), /*url=*/true, /*padded=*/false, p);
  if (!n) return Fail(ec::kMalformedAPIKey.With("base64 decode: " + n.error().Message()));
  if (*n != kPayloadSize) {
    return Fail(
        ec::kMalformedAPIKey.With(fmt::format("payload length {}, want {}", *n, kPayloadSize)));
  }
  APIKey k;
  std::memcpy(k.KeyID.data(), p.data(), 8);
  k.SecretVersion = (std::uint32_t{p[8]} << 24) | (std::uint32_t{p[9]} << 16) |
                    (std::uint32_t{p[10]} << 8) | p[11];
  std::memcpy(k.Secret.data(), p.data() + 12, 32);
  std::memcpy(k.Signature.data(), p.data() + 44, 64);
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
  // constant, so there is nothing to parse back. It holds the secret, so it
  // is written in a buffer the thread keeps (no text made per key) and
  // wiped after.
  thread_local std::string input;
  auto content = SignedContent(key);
  WipedOnExit wipe_content(content);
  input.reserve(JWSHeader().size() + 1 +
                base64::EncodedLength(kSignedContentSize, base64::kRawUrl));
  input.assign(JWSHeader());
  input += '.';
  base64::AppendEncoded(input, std::span<const unsigned char>(content), base64::kRawUrl);
  WipedOnExit wipe_input(std::span(reinterpret_cast<unsigned char*>(input.data()), input.size()));
  for (const jose::Jwk& k : keys.Keys()) {
    if (!k.Use().empty() && k.Use() != "sig") continue;
    if (!k.Algorithm().empty() && k.Algorithm() != "EdDSA") continue;
    if (!jose::KeyFits(k, jose::SignatureAlgorithm::kEdDSA)) continue;
    if (jose::VerifySignature(jose::SignatureAlgorithm::kEdDSA, k, input, key.Signature)) {
      return true;
    }
  }
  return false;
}

std::optional<std::string_view> SelectExpectedHash(
    std::uint32_t version, const xrm::WorkloadConnectionAPIKeyValidationMetadata* r) {
  if (r == nullptr) return std::nullopt;
  // The record's versions are signed 32-bit; compare bit for bit.
  if (static_cast<std::uint32_t>(r->SecretHashVersion) == version && !r->SecretHash.empty()) {
    return std::string_view(r->SecretHash);
  }
  if (r->NextSecretHashVersion && r->NextSecretHash &&
      static_cast<std::uint32_t>(*r->NextSecretHashVersion) == version &&
      !r->NextSecretHash->empty()) {
    return std::string_view(*r->NextSecretHash);
  }
  return std::nullopt;
}

}  // namespace brenvix::authenticator::apikey
