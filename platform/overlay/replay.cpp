/*
 * Keeps one bit per counter in a ring of 64-bit blocks that moves forward with the highest
 * counter.
 */
#include "platform/overlay/replay.h"

namespace brenvix::overlay::wg {

bool ReplayFilter::Accept(std::uint64_t counter) {
  if (counter >= kRejectAfterMessages) return false;
  std::uint64_t block = counter >> 6;
  if (counter > last_) {
    // Clear the blocks the window moves over, at most the whole ring.
    const std::uint64_t current = last_ >> 6;
    std::uint64_t diff = block - current;
    if (diff > kBlocks) diff = kBlocks;
    for (std::uint64_t i = current + 1; i <= current + diff; ++i) blocks_[i % kBlocks] = 0;
    last_ = counter;
  } else if (last_ - counter > kWindow) {
    // The window is one block shorter than the ring, so counters inside it never share a slot with
    // a newer block.
    return false;
  }
  const std::uint64_t bit = std::uint64_t{1} << (counter & 63);
  std::uint64_t& b = blocks_[block % kBlocks];
  if (b & bit) return false;
  b |= bit;
  return true;
}

}  // namespace brenvix::overlay::wg
