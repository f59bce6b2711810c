// JWK sets from key-set URLs and the API: parsed, and every key's public
// form must read back as the same public form.
#include <cstddef>
#include <cstdint>

#include "fuzz/common/fuzz_input.h"
#include "platform/jose/jwk.h"

namespace jose = brenvix::jose;

namespace {

void CheckPublicRoundTrip(const jose::Jwk& key) {
  auto json = key.PublicJson();
  if (!json) return;  // symmetric keys have no public form
  auto again = jose::ParseJwk(*json);
  if (!again) __builtin_trap();
  auto json_again = again->PublicJson();
  if (!json_again || *json_again != *json) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = brenvix::fuzz::AsText(data, size);
  if (auto set = jose::ParseJwkSet(text)) {
    for (const jose::Jwk& key : set->Keys()) CheckPublicRoundTrip(key);
    (void)set->PublicJson();
  }
  if (auto key = jose::ParseJwk(text)) {
    CheckPublicRoundTrip(*key);
    (void)key->PublicKey();
  }
  return 0;
}
