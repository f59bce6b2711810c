#include "platform/http/handshake_sources.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace brenvix::http {
namespace {

using Slot = HandshakeSources::Slot;

SourceAddress Source(const std::string& text) {
  std::array<std::uint8_t, 4> v4{};
  if (::inet_pton(AF_INET, text.c_str(), v4.data()) == 1) return SourceAddress::V4(v4);
  std::array<std::uint8_t, 16> v6{};
  EXPECT_EQ(::inet_pton(AF_INET6, text.c_str(), v6.data()), 1) << text;
  return SourceAddress::V6(v6);
}

// Handshakes arrive in order from the given sources, those listed finish;
// the one to close for room, by its place in the arrivals.
TEST(HandshakeSources, RoomIsMadeFromTheSourceHoldingTheMost) {
  struct Case {
    std::string name;
    std::vector<std::string> arrivals;
    std::vector<std::size_t> finished;
    std::optional<std::size_t> victim;
  };
  const std::vector<Case> cases = {
      {"none", {}, {}, std::nullopt},
      {"all finished", {"10.0.0.1", "10.0.0.2"}, {0, 1}, std::nullopt},
      {"one source: its oldest", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}, {}, 0},
      {"one source, its oldest finished: the next", {"10.0.0.1", "10.0.0.1", "10.0.0.1"}, {0}, 1},
      {"one each: the oldest of all", {"10.0.0.3", "10.0.0.2", "10.0.0.1"}, {}, 0},
      {"a flood's oldest, not another source's older one",
       {"10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.0.1"},
       {},
       1},
      {"a source that held the most no longer does",
       {"10.0.0.1", "10.0.0.1", "10.0.0.2", "10.0.0.2", "10.0.0.2"},
       {2, 3},
       0},
      {"a tie: the source whose oldest began first",
       {"10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.0.2"},
       {},
       0},
      {"a finish breaks a tie", {"10.0.0.2", "10.0.0.1", "10.0.0.1", "10.0.0.2"}, {0}, 1},
      {"IPv4 addresses stand alone", {"10.0.0.1", "10.0.0.2", "10.0.0.2"}, {}, 1},
      {"an IPv6 source is its /64",
       {"2001:db8:0:2::1", "2001:db8:0:3::1", "2001:db8:0:1::1", "2001:db8:0:1:ffff::2"},
       {},
       2},
      {"IPv4-mapped IPv6 is the IPv4 source", {"10.0.0.9", "::ffff:10.0.0.1", "10.0.0.1"}, {}, 1},
      {"mapped IPv4 clients are not one /64",
       {"::ffff:10.0.0.1", "::ffff:10.0.0.2", "::ffff:10.0.0.3", "::ffff:10.0.0.3"},
       {},
       2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HandshakeSources table;
    std::vector<std::unique_ptr<Slot>> slots;
    for (const std::string& from : c.arrivals) {
      slots.push_back(std::make_unique<Slot>());
      table.Add(*slots.back(), Source(from));
    }
    for (std::size_t i : c.finished) table.Remove(*slots[i]);
    std::optional<std::size_t> got;
    if (const Slot* v = table.Victim()) {
      for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].get() == v) got = i;
      }
      ASSERT_TRUE(got) << "a victim not in the table";
    }
    EXPECT_EQ(got, c.victim);
  }
}

// At a full listener each new handshake of the flood takes its own oldest's
// room: the other sources' handshakes are never chosen, and the table holds
// one group per source that holds a handshake, whatever came before.
TEST(HandshakeSources, AFloodClosesOnlyItsOwnAndTheTableKeepsOnlyHolders) {
  HandshakeSources table;
  Slot slow_a, slow_b;
  table.Add(slow_a, Source("10.0.0.2"));
  std::vector<std::unique_ptr<Slot>> flood;
  for (int i = 0; i < 8; ++i) {
    flood.push_back(std::make_unique<Slot>());
    table.Add(*flood.back(), Source("10.0.0.1"));
  }
  table.Add(slow_b, Source("2001:db8::7"));
  for (int i = 0; i < 100; ++i) {
    Slot* v = table.Victim();
    ASSERT_NE(v, &slow_a);
    ASSERT_NE(v, &slow_b);
    v->Leave();
    flood.push_back(std::make_unique<Slot>());
    table.Add(*flood.back(), Source("10.0.0.1"));
  }
  EXPECT_EQ(table.size(), 10u);
  EXPECT_EQ(table.sources(), 3u);

  // A flood of distinct addresses, each handshake ending: nothing stays.
  for (int i = 0; i < 1000; ++i) {
    Slot s;
    std::array<std::uint8_t, 16> a{0x20, 0x01, 0x0d, 0xb8};
    std::memcpy(a.data() + 4, &i, sizeof i);
    table.Add(s, SourceAddress::V6(a));
  }
  EXPECT_EQ(table.sources(), 3u);
  flood.clear();  // slots leave as they go
  EXPECT_EQ(table.size(), 2u);
  EXPECT_EQ(table.sources(), 2u);
  slow_a.Leave();
  slow_a.Leave();  // once only
  EXPECT_EQ(table.Victim(), &slow_b);
  EXPECT_EQ(table.size(), 1u);
}

}  // namespace
}  // namespace brenvix::http
