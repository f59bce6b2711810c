// A fake Datadog agent on loopback for tests: an HTTP endpoint that records
// trace payloads and a UDP listener that records DogStatsD lines.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace brenvix::tel::testing {

// Decodes MessagePack into JSON (unsigned and signed integers kept apart by
// the JSON number kinds; binary as an array of bytes). Throws on bad input.
nlohmann::json DecodeMsgpack(std::string_view bytes);

class FakeAgent {
 public:
  FakeAgent();
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  std::uint16_t trace_port() const;
  std::uint16_t statsd_port() const;
  std::string StatsdAddr() const;  // "127.0.0.1:<port>"

  // Paths and header values of the trace requests received so far.
  std::vector<std::string> TracePaths() const;
  std::vector<std::string> TraceHeader(std::string_view name) const;
  // Every span received so far, flattened across payloads and chunks.
  std::vector<nlohmann::json> Spans() const;
  // Waits up to `timeout` for at least `n` DogStatsD lines; by default as
  // long as the suite's waits give a thing to happen.
  std::vector<std::string> StatsdLines(
      std::size_t n, std::chrono::milliseconds timeout = std::chrono::minutes(1)) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenvix::tel::testing
