// Reading a configuration file is linear in its size: each shape below is
// read at n and at eight times n, and the benchmark fits the growth
// (BigO should read N; a search or copy per level or label reads N^2).
// Long labels make building the names of the fields above at each level
// weigh; many blocks of short ones, copying the labels left at each level;
// labelled blocks side by side, finding the others of their name; nested
// JSON objects, counting a token's position from the start.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <string>

#include "platform/hcl1/hcl1.h"

namespace {

const std::string& LongLabel() {
  static const std::string l(2000, 'k');
  return l;
}

std::string LongLabelsOnOneBlock(int n) {
  std::string s = "group";
  for (int i = 0; i < n; ++i) s += fmt::format(" {}{}", LongLabel(), i);
  return s + " { enabled = true }\n";
}

std::string ShortLabelsOnManyBlocks(int n) {
  std::string s;
  for (int b = 0; b < 200; ++b) {
    s += fmt::format("g{}", b);
    for (int i = 0; i < n; ++i) s += fmt::format(" l{}", i);
    s += " { enabled = true }\n";
  }
  return s;
}

std::string NestedBlocksOfLongLabels(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += fmt::format("g{} {} {{\n", i, LongLabel());
  return s + std::string(static_cast<std::size_t>(n), '}') + "\n";
}

std::string LabelledBlocksSideBySide(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) {
    s += fmt::format("block_{} \"{}-{}\" {{ enabled = true }}\n", i, LongLabel().substr(0, 100), i);
  }
  return s;
}

std::string NestedJsonObjects(int n) {
  std::string s = "{";
  for (int b = 0; b < 20; ++b) {
    s += fmt::format("{}\"g{}\": ", b > 0 ? ", " : "", b);
    for (int i = 0; i < n; ++i) s += fmt::format("{{\"l{}\": ", i);
    s += "{\"enabled\": true}" + std::string(static_cast<std::size_t>(n), '}');
  }
  return s + "}";
}

template <std::string (*Make)(int)>
void BM_Read(benchmark::State& state) {
  const std::string src = Make(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto m = brenvix::hcl1::Parse(src);
    if (!m) {
      state.SkipWithError(m.error().Message().c_str());
      break;
    }
    benchmark::DoNotOptimize(m);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * src.size()));
}

#define BRX_GROWTH(make, n) \
  BENCHMARK(BM_Read<make>)->Name(#make)->Arg(n)->Arg(8 * (n))->Complexity(benchmark::oN)

BRX_GROWTH(LongLabelsOnOneBlock, 60);
BRX_GROWTH(ShortLabelsOnManyBlocks, 60);
BRX_GROWTH(NestedBlocksOfLongLabels, 30);
BRX_GROWTH(LabelledBlocksSideBySide, 500);
BRX_GROWTH(NestedJsonObjects, 60);

}  // namespace

BENCHMARK_MAIN();
