// JWE texts (compact and JSON serializations) decrypted with fixed RSA and
// P-256 keys, made once per process; every key management is allowed so
// that each unwrap path is reached.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_input.h"
#include "fuzz/common/reach.h"
#include "platform/jose/jwe.h"
#include "platform/jose/jwk.h"

namespace jose = brenvix::jose;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const jose::Jwk rsa = *jose::GenerateRsa(2048);
  static const jose::Jwk ec = *jose::GenerateEc(jose::Curve::kP256);
  static const jose::JweDecryptOptions options{
      .allowed_key_management = {jose::KeyManagement::kRsaOaep256, jose::KeyManagement::kEcdhEs,
                                 jose::KeyManagement::kEcdhEsA128Kw,
                                 jose::KeyManagement::kEcdhEsA192Kw,
                                 jose::KeyManagement::kEcdhEsA256Kw},
      .allowed_content = {}};
  brenvix::fuzz::NewInput();
  auto message = brenvix::fuzz::AsText(data, size);
  if (jose::DecryptJwe(message, rsa, options)) brenvix::fuzz::Reach("decrypted");
  if (jose::DecryptJwe(message, ec, options)) brenvix::fuzz::Reach("decrypted");
  return 0;
}
