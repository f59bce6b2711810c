// The receive counter window of one session: a counter is taken once, and
// only while it is within the window below the highest counter seen.
#pragma once

#include <array>
#include <cstdint>

namespace brenvix::overlay::wg {

// Counters at or above this are never accepted: the session must rekey.
inline constexpr std::uint64_t kRejectAfterMessages = ~std::uint64_t{0} - (1ull << 13);

class ReplayFilter {
 public:
  static constexpr std::size_t kBlocks = 128;
  static constexpr std::uint64_t kWindow = (kBlocks - 1) * 64;

  // True when `counter` is new and within the window; marks it seen.
  bool Accept(std::uint64_t counter);

 private:
  std::uint64_t last_ = 0;
  std::array<std::uint64_t, kBlocks> blocks_{};
};

}  // namespace brenvix::overlay::wg
