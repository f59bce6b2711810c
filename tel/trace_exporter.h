// Sends finished traces to the Datadog agent's trace endpoint
// ("/v0.4/traces", MessagePack) from a background thread. Handing a trace
// over never waits for the network: traces are buffered, and a full buffer
// drops them.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/error.h"

namespace brenvix::httpclient {
class Client;
}

namespace brenvix::tel::dd {

// One finished span as the agent receives it.
struct SpanRecord {
  std::uint64_t trace_id = 0;  // lower 64 bits
  std::uint64_t span_id = 0;
  std::uint64_t parent_id = 0;
  std::string name;
  std::string resource;
  std::string service;
  std::string type;
  std::int64_t start = 0;     // ns since the epoch
  std::int64_t duration = 0;  // ns
  std::int32_t error = 0;
  std::vector<std::pair<std::string, std::string>> meta;
  std::vector<std::pair<std::string, double>> metrics;
};

using TraceChunk = std::vector<SpanRecord>;

// The request body for a list of chunks.
std::string EncodeTraces(const std::vector<TraceChunk>& chunks);

class TraceExporter {
 public:
  struct Options {
    std::string url;  // http://host:port/v0.4/traces
    std::size_t max_buffered_spans = 20000;
    Duration flush_interval = std::chrono::seconds(1);
    Duration post_timeout = std::chrono::seconds(2);
  };

  static Result<std::unique_ptr<TraceExporter>> New(Options options);
  ~TraceExporter();
  TraceExporter(const TraceExporter&) = delete;
  TraceExporter& operator=(const TraceExporter&) = delete;

  // Buffers a trace for the next flush; false (and dropped) when the buffer
  // is full or the exporter has stopped.
  bool Enqueue(TraceChunk chunk);
  // Sends what is buffered, then ends the background thread. Idempotent.
  void Stop();

  std::uint64_t dropped_spans() const { return dropped_.load(std::memory_order_relaxed); }
  std::uint64_t sent_spans() const { return sent_.load(std::memory_order_relaxed); }

 private:
  TraceExporter(Options options, std::shared_ptr<httpclient::Client> client);
  void Loop();
  std::size_t BatchSpans() const;
  void Send(std::vector<TraceChunk> chunks, std::size_t spans);

  Options options_;
  std::shared_ptr<httpclient::Client> client_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<TraceChunk> pending_;
  std::size_t pending_spans_ = 0;
  bool stopping_ = false;
  std::mutex stop_mu_;
  std::thread thread_;
  std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> sent_{0};
  TimePoint last_failure_log_{};
};

}  // namespace brenvix::tel::dd
