// Edge coverage for g++-built code under libFuzzer.
//
// g++ emits a call to __sanitizer_cov_trace_pc at every edge; libFuzzer 14
// no longer counts those itself. Each call bumps an 8-bit counter chosen by
// the caller's address, in a table libFuzzer reads as inline counters.
// Collisions merge a few edges; the feedback stays good enough to steer.
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 17;
alignas(64) std::uint8_t counters[kCounters];

struct Registration {
  Registration() { __sanitizer_cov_8bit_counters_init(counters, counters + kCounters); }
};
Registration registration;

}  // namespace

extern "C" {

__attribute__((no_sanitize_coverage, no_sanitize_address, no_sanitize_undefined)) void
__sanitizer_cov_trace_pc() {
  auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  std::uint8_t& c = counters[(pc ^ (pc >> 17)) % kCounters];
  c = static_cast<std::uint8_t>(c + 1);
}

// g++ also reports floating-point comparisons, which libFuzzer has no use for.
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpf(float, float) {}
__attribute__((no_sanitize_coverage)) void __sanitizer_cov_trace_cmpd(double, double) {}

}  // extern "C"
