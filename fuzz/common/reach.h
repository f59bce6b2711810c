// What a corpus reaches, for measuring a target rather than for finding
// faults: with FUZZ_REACH set in the environment, each input that passes
// Reach("point") is counted once for that point, and at exit the counts go
// to standard error:
//
//   reach: inputs <inputs run>
//   reach: point <inputs that got there> <point>
//
// `scripts/fuzz --reach` replays corpora this way. Unset, a mark is a test
// of a flag.
#pragma once

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <string_view>

namespace brenvix::fuzz {

class ReachCounts {
 public:
  static ReachCounts& Get() {
    static ReachCounts* counts = [] {
      auto* c = new ReachCounts;
      if (c->on_) std::atexit([] { Get().Print(); });
      return c;
    }();
    return *counts;
  }

  void NewInput() {
    if (!on_) return;
    ++inputs_;
    seen_.clear();
  }
  void Mark(std::string_view point) {
    if (!on_) return;
    if (seen_.emplace(point).second) ++counts_[std::string(point)];
  }

 private:
  ReachCounts() : on_(std::getenv("FUZZ_REACH") != nullptr) {}
  void Print() const {
    std::fprintf(stderr, "reach: inputs %zu\n", inputs_);
    for (const auto& [point, n] : counts_) {
      std::fprintf(stderr, "reach: point %zu %s\n", n, point.c_str());
    }
  }

  const bool on_;
  std::size_t inputs_ = 0;
  std::map<std::string, std::size_t, std::less<>> counts_;
  std::set<std::string, std::less<>> seen_;
};

// At the start of each input.
inline void NewInput() { ReachCounts::Get().NewInput(); }
// The current input got to `point`.
inline void Reach(std::string_view point) { ReachCounts::Get().Mark(point); }

}  // namespace brenvix::fuzz
