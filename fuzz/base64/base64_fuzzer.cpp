// Base64 in its four variants: the input read as text (the decoders with
// and without SSSE3 agree, and what decodes encodes back to the same text,
// the strict rules leaving one text per value) and as bytes (encoded both
// ways alike and read back).
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz/common/fuzz_input.h"
#include "platform/core/base64.h"
#include "platform/core/base64_ssse3.h"

namespace base64 = brenvix::base64;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = brenvix::fuzz::AsText(data, size);
  for (base64::Encoding enc : {base64::kStd, base64::kRawStd, base64::kUrl, base64::kRawUrl}) {
    const std::optional<std::string> decoded = base64::Decode(text, enc);
    if (base64::internal::DecodePortable(text, enc) != decoded) __builtin_trap();
    if (decoded && base64::Encode(*decoded, enc) != text) __builtin_trap();

    const std::string encoded = base64::Encode(text, enc);
    if (base64::internal::EncodePortable(text, enc) != encoded) __builtin_trap();
    if (encoded.size() != base64::EncodedLength(text.size(), enc)) __builtin_trap();
    if (base64::Decode(encoded, enc) != std::optional<std::string>(text)) __builtin_trap();
  }
  return 0;
}
