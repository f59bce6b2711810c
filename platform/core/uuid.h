// Random (version 4) UUIDs and the OS random source behind them.
#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <string>

namespace brenvix {

// Fills `out` from the kernel's random source (getrandom). Never fails: if
// the kernel call keeps failing it falls back to std::random_device.
void RandomBytes(std::span<std::byte> out);

// A version 4, variant 1 UUID in its canonical lower-case 36-character form,
// e.g. "9b2f7c1e-3d4a-4f6b-8c2d-1e0f9a8b7c6d".
std::string NewUUID();
// The same form in a fixed buffer, for callers that copy it into their own.
std::array<char, 36> NewUUIDChars();

}  // namespace brenvix
