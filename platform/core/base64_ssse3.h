// Base64 sixteen symbols at a time with SSSE3's byte shuffles, for the
// whole blocks of long texts; base64.cpp does the rest and the checks of
// length, padding and trailing bits. Only on x86-64, and only where the CPU
// has SSSE3 (HaveSsse3), which x86-64's baseline does not promise.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/core/base64.h"

namespace brenvix::base64::internal {

// True when this CPU runs the functions below.
bool HaveSsse3();

// Encodes whole blocks of 12 bytes from `in` (`n` bytes) into 16 symbols
// each at `out`, while 16 bytes of `in` remain readable; the number of
// bytes encoded (a multiple of 12).
std::size_t EncodeBlocksSsse3(const unsigned char* in, std::size_t n, char* out, Alphabet alphabet);

// Decodes whole blocks of 16 symbols from `in` (`n` symbols, none of them
// padding) into 12 bytes each at `out`, while 16 bytes of room remain from
// the block's output to `out_end`; the number of symbols decoded (a
// multiple of 16), or -1 on a symbol outside the alphabet.
std::ptrdiff_t DecodeBlocksSsse3(const char* in, std::size_t n, char* out, const char* out_end,
                                 Alphabet alphabet);

// Encode and Decode without the blocks above, for tests of the portable code
// on machines that have SSSE3 (defined in base64.cpp).
std::string EncodePortable(std::string_view data, Encoding enc);
std::optional<std::string> DecodePortable(std::string_view text, Encoding enc);

}  // namespace brenvix::base64::internal
