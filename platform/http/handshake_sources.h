// The unfinished TLS handshakes of one I/O thread, grouped by the address
// they come from, and which of them makes room at a full listener: the
// oldest of the source holding the most. One source's flood of stalled
// handshakes then closes its own, not the slow ones of other sources. A
// source is in the table only while it holds a handshake, so the table
// never outgrows the handshakes held, however many addresses a flood uses.
// No I/O and no lock: each I/O thread has its own.
#pragma once

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "platform/core/source_address.h"

namespace brenvix::http {

// The source a connection is counted under (platform/core/source_address.h).
using SourceAddress = brenvix::SourceAddress;

class HandshakeSources {
  struct Group;

 public:
  // A connection's place in the table while its handshake is counted; it
  // leaves as the handshake ends, and at the latest as it goes.
  class Slot {
   public:
    Slot() = default;
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
    ~Slot() { Leave(); }
    bool Held() const { return table_ != nullptr; }
    void Leave() {
      if (table_) table_->Remove(*this);
    }

   private:
    friend class HandshakeSources;
    HandshakeSources* table_ = nullptr;
    Group* group_ = nullptr;
    Slot* prev_ = nullptr;
    Slot* next_ = nullptr;
    std::uint64_t seq_ = 0;  // order of arrival on this thread
  };

  HandshakeSources() = default;
  HandshakeSources(const HandshakeSources&) = delete;
  HandshakeSources& operator=(const HandshakeSources&) = delete;
  ~HandshakeSources();

  // A handshake from `source` began; `slot` must not be held.
  void Add(Slot& slot, const SourceAddress& source);
  // Its handshake ended (done, failed or closed); nothing when not held.
  void Remove(Slot& slot);
  // The handshake to close to make room: the oldest of the source holding
  // the most; between sources holding as many, the one whose oldest began
  // first (so with one handshake each, the oldest of all). Null when none.
  Slot* Victim() const;

  std::size_t size() const { return size_; }
  std::size_t sources() const { return groups_.size(); }

 private:
  // A source's standing: most held first, then oldest first. Arrival
  // numbers are unique, so no two groups rank alike.
  struct Rank {
    std::size_t held;
    std::uint64_t oldest;
    Group* group;
    bool operator<(const Rank& o) const {
      return held != o.held ? held > o.held : oldest < o.oldest;
    }
  };
  struct Group {
    SourceAddress source;
    Slot* first = nullptr;  // the oldest
    Slot* last = nullptr;
    std::size_t held = 0;
    std::set<Rank>::iterator rank;
  };

  // Places `g`, held before by `was_held`, where it now ranks.
  void Rerank(Group& g, std::size_t was_held);

  std::map<SourceAddress, Group> groups_;  // ordered: no hash a flood could aim at
  std::set<Rank> ranking_;
  std::uint64_t next_seq_ = 0;
  std::size_t size_ = 0;
};

}  // namespace brenvix::http
