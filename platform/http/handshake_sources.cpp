/*
 * Keeps each source's handshakes in a linked list, oldest first, and the sources in an ordered set
 * whose first entry supplies the victim. Add and Remove relink the slot and change the counts
 * before Rerank moves the group's entry. Slots and ranks point at groups inside map nodes, which
 * stay put while other sources come and go.
 */
#include "platform/http/handshake_sources.h"

#include <algorithm>

namespace brenvix::http {

HandshakeSources::~HandshakeSources() {
  for (auto& [source, g] : groups_) {
    for (Slot* s = g.first; s != nullptr;) {
      Slot* next = s->next_;
      // A slot may outlive the table. With `table_` null, its destructor's Leave does nothing.
      s->table_ = nullptr;
      s->group_ = nullptr;
      s->prev_ = s->next_ = nullptr;
      s = next;
    }
  }
}

void HandshakeSources::Rerank(Group& g, std::size_t was_held) {
  // Reads the group's oldest slot, so the list must already be relinked and not empty.
  const Rank now{g.held, g.first->seq_, &g};
  if (was_held == 0) {
    g.rank = ranking_.insert(now).first;
    return;
  }
  // The set's order depends on the key, so the entry is taken out before it changes. Reusing its
  // node avoids an allocation.
  auto node = ranking_.extract(g.rank);
  node.value() = now;
  g.rank = ranking_.insert(std::move(node)).position;
}

void HandshakeSources::Add(Slot& slot, const SourceAddress& source) {
  auto [it, added] = groups_.try_emplace(source);
  Group& g = it->second;
  if (added) g.source = source;
  slot.table_ = this;
  slot.group_ = &g;
  slot.seq_ = next_seq_++;
  slot.prev_ = g.last;
  slot.next_ = nullptr;
  (g.last ? g.last->next_ : g.first) = &slot;
  g.last = &slot;
  const std::size_t was = g.held++;
  ++size_;
  Rerank(g, was);
}

void HandshakeSources::Remove(Slot& slot) {
  if (slot.table_ != this) return;
  Group& g = *slot.group_;
  (slot.prev_ ? slot.prev_->next_ : g.first) = slot.next_;
  (slot.next_ ? slot.next_->prev_ : g.last) = slot.prev_;
  slot.table_ = nullptr;
  slot.group_ = nullptr;
  slot.prev_ = slot.next_ = nullptr;
  --size_;
  const std::size_t was = g.held--;
  if (g.held == 0) {
    ranking_.erase(g.rank);
    const SourceAddress source = g.source;  // the key outlives its node
    groups_.erase(source);
    return;
  }
  Rerank(g, was);
}

HandshakeSources::Slot* HandshakeSources::Victim() const {
  if (ranking_.empty()) return nullptr;
  return ranking_.begin()->group->first;
}

}  // namespace brenvix::http
