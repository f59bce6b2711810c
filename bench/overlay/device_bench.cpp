// What one handshake initiation from a fresh key costs the tunnel device:
// answered with a response (two key exchanges to read it, three to answer,
// the session keys), or, under load, with a cookie reply (two macs and one
// sealed cookie, no key exchange); and a forged one that fails to decrypt
// (one key exchange) beside it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/overlay/device.h"

namespace {

namespace wg = brenvix::overlay::wg;

// Each iteration takes an initiation of its own: one sent again would be
// refused as a replay, after only half the work.
constexpr std::size_t kInitiations = 2000;

// Initiations to `node` from as many fresh keys, made before timing.
std::vector<std::string> Initiations(const wg::Key& node, std::size_t n) {
  brenvix::FakeClock clock;
  std::vector<std::string> out;
  for (std::size_t i = 0; i < n; ++i) {
    wg::DeviceOptions o;
    o.private_key = wg::GeneratePrivate();
    wg::Device peer(o, clock);
    peer.AddPeer(node, wg::Endpoint(node), wg::OverlayIPv4(node));
    wg::Effects e;
    std::string packet(20, '\0');
    packet[0] = 0x45;
    packet[3] = 20;
    const std::uint32_t dst = wg::OverlayIPv4(node);
    for (int b = 0; b < 4; ++b) packet[16 + b] = static_cast<char>(dst >> (24 - 8 * b));
    peer.Send(packet, e);
    out.push_back(e.send.at(0).second);
  }
  return out;
}

void Run(benchmark::State& state, bool under_load, bool forged) {
  brenvix::FakeClock clock;
  wg::DeviceOptions o;
  o.private_key = wg::GeneratePrivate();
  const wg::Key pub = wg::PublicOf(o.private_key);
  o.max_peers = 1 << 20;
  o.under_load_rate = under_load ? 0 : 1e12;
  wg::Device node(o, clock);
  std::vector<std::string> msgs = Initiations(pub, kInitiations);
  if (forged) {
    for (auto& m : msgs) m[40] ^= 1;  // the sealed static key no longer opens
    for (auto& m : msgs) wg::CookieGenerator(pub).AddMacs(m, clock.Now());
  }
  const wg::Endpoint from(wg::Key{});
  std::size_t i = 0;
  for (auto _ : state) {
    wg::Effects e;
    node.Receive(from, msgs[i++], e);
    benchmark::DoNotOptimize(e);
  }
  state.counters["cookies"] = static_cast<double>(node.stats().cookie_replies);
  state.counters["handshakes_answered"] =
      static_cast<double>(state.iterations()) - static_cast<double>(node.stats().cookie_replies) -
      static_cast<double>(node.stats().bad_handshake) -
      static_cast<double>(node.stats().replayed_handshake);
}

void BM_InitiationAnswered(benchmark::State& state) { Run(state, false, false); }
void BM_InitiationForged(benchmark::State& state) { Run(state, false, true); }
void BM_InitiationUnderLoadCookie(benchmark::State& state) { Run(state, true, false); }

BENCHMARK(BM_InitiationAnswered)->Unit(benchmark::kMicrosecond)->Iterations(kInitiations);
BENCHMARK(BM_InitiationForged)->Unit(benchmark::kMicrosecond)->Iterations(kInitiations);
BENCHMARK(BM_InitiationUnderLoadCookie)->Unit(benchmark::kMicrosecond)->Iterations(kInitiations);

}  // namespace

BENCHMARK_MAIN();
