// JWE texts decrypted with fixed test keys (RSA-2048, P-256, P-384, P-521 in
// keys.json, compiled in), every key management allowed so that each unwrap
// path is reached. The first byte picks what the rest is:
//
//   even  a JWE text (compact, flattened or general JSON), decrypted as it
//         is with each key; the seeds (make_seeds.py, made with joserfc)
//         decrypt, so mutations start from messages that do;
//   odd   a key management byte (its value / 5 picks the curve), a content
//         encryption byte and a plaintext: our layer encrypts it to the
//         fixed key, and the message, in its flattened form and rewritten
//         as compact, must decrypt to the plaintext again.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/common/reach.h"
#include "fuzz/jwe/jwe_keys.h"  // generated from keys.json
#include "platform/jose/jwe.h"
#include "platform/jose/jwk.h"

namespace {

namespace jose = brenvix::jose;

const jose::JwkSet& Keys() {
  static const jose::JwkSet keys = [] {
    auto set = jose::ParseJwkSet(brenvix::fuzz::kJweKeys);
    if (!set || set->size() != 4) __builtin_trap();
    return *set;
  }();
  return keys;
}

const jose::Jwk& Key(std::string_view kid) {
  const jose::Jwk* key = Keys().FindByKeyId(kid);
  if (!key) __builtin_trap();
  return *key;
}

const jose::JweDecryptOptions& Options() {
  static const jose::JweDecryptOptions options{
      .allowed_key_management = {jose::KeyManagement::kRsaOaep256, jose::KeyManagement::kEcdhEs,
                                 jose::KeyManagement::kEcdhEsA128Kw,
                                 jose::KeyManagement::kEcdhEsA192Kw,
                                 jose::KeyManagement::kEcdhEsA256Kw},
      .allowed_content = {}};
  return options;
}

// The compact form of a flattened JSON message our layer wrote (it has no
// unprotected header or aad, so both forms say the same).
std::string Compact(const std::string& flattened) {
  const auto j = nlohmann::json::parse(flattened);
  std::string out = j.at("protected").get<std::string>();
  for (const char* part : {"encrypted_key", "iv", "ciphertext", "tag"}) {
    out += '.';
    if (j.contains(part)) out += j.at(part).get<std::string>();
  }
  return out;
}

void RoundTrip(std::string_view in) {
  if (in.size() < 2) return;
  const auto b = static_cast<unsigned char>(in[0]);
  const auto km = static_cast<jose::KeyManagement>(b % 5);
  const auto enc = static_cast<jose::ContentEncryption>(static_cast<unsigned char>(in[1]) % 6);
  const std::string_view plaintext = in.substr(2);
  static constexpr std::string_view kCurves[] = {"p256", "p384", "p521"};
  const jose::Jwk& key = Key(km == jose::KeyManagement::kRsaOaep256 ? "rsa" : kCurves[b / 5 % 3]);
  auto message = jose::EncryptJwe(plaintext, key, km, enc);
  if (!message) __builtin_trap();
  for (const std::string& form : {*message, Compact(*message)}) {
    auto got = jose::DecryptJwe(form, key, Options());
    if (!got || jose::AsStringView(*got) != plaintext) __builtin_trap();
  }
  brenvix::fuzz::Reach("round trip");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  brenvix::fuzz::NewInput();
  if (size == 0) return 0;
  const std::string_view rest = brenvix::fuzz::AsText(data + 1, size - 1);
  if (data[0] & 1) {
    RoundTrip(rest);
    return 0;
  }
  for (const jose::Jwk& key : Keys().Keys()) {
    if (jose::DecryptJwe(rest, key, Options())) brenvix::fuzz::Reach("decrypted");
  }
  return 0;
}
