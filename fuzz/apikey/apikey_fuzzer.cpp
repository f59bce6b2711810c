// API-key texts: parsed, their JWS rebuilt and checked against a fixed
// signing key (the one testdata/make_key.py signs the seed with), and the
// lenient base64 decoder on its own.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "fuzz/common/fuzz_input.h"
#include "platform/jose/jwk.h"
#include "token-issuer/authenticator/apikey/api_key.h"

namespace apikey = brenvix::authenticator::apikey;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const brenvix::jose::JwkSet keys =
      *brenvix::jose::ParseJwkSet(R"({"keys":[{"kty":"OKP","crv":"Ed25519","use":"sig",)"
                                  R"("x":"e0fjXWODM8qck4Q_9cKXkvfgcj85YTZcdBAeR1IzuCk"}]})");
  auto text = brenvix::fuzz::AsText(data, size);
  if (auto key = apikey::ParseAPIKeyString(text)) {
    (void)key->CredentialID();
    (void)apikey::BuildJWS(*key);
    (void)apikey::VerifySignature(*key, keys);
  }
  for (bool url : {false, true}) {
    for (bool padded : {false, true}) {
      // Into a buffer shorter than most texts decode to: the same verdict,
      // the same length, the same leading bytes.
      auto whole = apikey::DecodeBase64(text, url, padded);
      unsigned char part[8];
      auto n = apikey::DecodeBase64Into(text, url, padded, part);
      if (whole.has_value() != n.has_value()) __builtin_trap();
      if (whole && (*n != whole->size() ||
                    std::memcmp(part, whole->data(), std::min(whole->size(), sizeof part)) != 0)) {
        __builtin_trap();
      }
    }
  }
  return 0;
}
