// JWTs from workloads: the compact form parsed, its claims checked, and the
// whole verified against a fixed key set (Ed25519, P-256, RSA) that the
// seeds in corpus/ are signed with (make_seeds.py).
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_input.h"
#include "platform/core/clock.h"
#include "platform/jose/jwk.h"
#include "platform/jose/jws.h"
#include "platform/jose/jwt.h"

namespace jose = brenvix::jose;

namespace {

// Feeds each input through two routes. The first takes the text apart step by step and checks its
// claims with no key involved; the second hands the same text to VerifyJwt, once with its default
// key selection and once with kAnyKey. Results are discarded, so a finding is a crash or a
// sanitizer report, not a wrong verdict.
constexpr const char* kKeySet =
    R"({"keys":[{"kty":"OKP","crv":"Ed25519","kid":"ed","x":"W61dxRU8KFU4pY0okt8_Td-GjHsvwt3Wv2J1)"
    R"(jJFbBZE"},{"kty":"EC","crv":"P-256","kid":"ec","x":"3TrxawOWZX7HyReUpzb3wMcdCxatLB1cSOD92X)"
    R"(VHM3s","y":"kyf42bPKw8S9OBnLYDY_OKmFTMqbHh_OGbnQp-p3_Zg"},{"kty":"RSA","kid":"rsa","n":"0V)"
    R"(2h8B78w8b5DITJ2yRuZM81Gx7fXsa0cbPprlyEX-T-vG1Dl7kGVucMlW8KSwudwgf3QnHsS0hFU5A-IEEqnmdyOD4R)"
    R"(PW6hnK1ecX2fzeZmJo2eLlTkkbRiEyYL1vnUcJ2ybjc8HmfwpkGWvUM-K0ERi90c747IR9PHOVlA_jm8EPkkP9NJWc)"
    R"(0c3KsjDlFH6RNmOIf-0oXioeE1yhXTzMrJLi2oLIwqtk-hOFdh7D41iAlhQLo41CrGuzsXJHeHwkKnEVZ8KSDJ4oa9)"
    R"(pbP2RcHmdDZnE7dIBAX0-v6IySTbHrCFBhs6GY5vrPd8OWc5SUDfrL2FuHSRDH4LE_Z7wQ","e":"AQAB"}]})";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once per process, and dereferenced at once, so kKeySet must remain a set that
  // ParseJwkSet accepts.
  static const jose::JwkSet keys = *jose::ParseJwkSet(kKeySet);
  static const brenvix::FakeClock clock;
  // Holds a pointer to the clock, which is therefore static too.
  static const jose::JwtValidation validation{
      .clock = &clock, .leeway = std::chrono::seconds(30), .required_claims = {"sub", "exp"}};
  auto token = brenvix::fuzz::AsText(data, size);
  if (auto jws = jose::ParseJwsCompact(token)) {
    // Claims are checked here even when the signature would not verify, so mutated payloads still
    // reach ValidateJwt.
    if (auto jwt = jose::MakeJwt(*jws)) {
      (void)jose::ValidateJwt(*jwt, validation);
      (void)jwt->HasClaim("sub");
    }
  }
  (void)jose::VerifyJwt(token, keys, validation);
  (void)jose::VerifyJwt(token, keys, validation, jose::KeySelection::kAnyKey);
  return 0;
}
