/*
 * Buffers finished traces and posts them to the agent from one background thread. The constructor
 * starts Loop; Enqueue adds chunks under mu_, and Loop takes the whole buffer out under the same
 * lock, then calls Send with the lock released, so callers do not wait for a post. Send adds its
 * spans to sent_ or dropped_ and does not retry. Stop lets Loop post a last batch and joins the
 * thread.
 */
#include "tel/trace_exporter.h"

#include <algorithm>

#include "platform/core/context.h"
#include "platform/httpclient/httpclient.h"
#include "platform/logging/logger.h"
#include "tel/msgpack.h"

namespace brenvix::tel::dd {
namespace {

void EncodeSpan(msgpack::Writer& w, const SpanRecord& s) {
  // The count must match the keys written below: 11 fixed ones, plus "type" when it is set. A
  // wrong count makes a reader take the following bytes for the wrong fields.
  w.MapHeader(s.type.empty() ? 11 : 12);
  w.String("service").String(s.service);
  w.String("name").String(s.name);
  w.String("resource").String(s.resource);
  w.String("trace_id").Uint(s.trace_id);
  w.String("span_id").Uint(s.span_id);
  w.String("parent_id").Uint(s.parent_id);
  w.String("start").Int(s.start);
  w.String("duration").Int(s.duration);
  w.String("error").Int(s.error);
  w.String("meta").MapHeader(static_cast<std::uint32_t>(s.meta.size()));
  for (const auto& [k, v] : s.meta) w.String(k).String(v);
  w.String("metrics").MapHeader(static_cast<std::uint32_t>(s.metrics.size()));
  for (const auto& [k, v] : s.metrics) w.String(k).Double(v);
  if (!s.type.empty()) w.String("type").String(s.type);
}

}  // namespace

std::string EncodeTraces(const std::vector<TraceChunk>& chunks) {
  msgpack::Writer w;
  w.Reserve(512 * chunks.size());
  w.ArrayHeader(static_cast<std::uint32_t>(chunks.size()));
  for (const TraceChunk& chunk : chunks) {
    w.ArrayHeader(static_cast<std::uint32_t>(chunk.size()));
    for (const SpanRecord& s : chunk) EncodeSpan(w, s);
  }
  return w.Take();
}

Result<std::unique_ptr<TraceExporter>> TraceExporter::New(Options options) {
  httpclient::ClientOptions copts;
  copts.timeout = options.post_timeout;
  copts.connect_timeout = options.post_timeout;
  copts.redirects = httpclient::RedirectPolicy::kNone;
  copts.http2 = false;
  copts.max_idle_connections = 2;
  auto client = httpclient::Client::New(copts);
  if (!client) return Fail(client.error());
  return std::unique_ptr<TraceExporter>(new TraceExporter(std::move(options), std::move(*client)));
}

TraceExporter::TraceExporter(Options options, std::shared_ptr<httpclient::Client> client)
    : options_(std::move(options)), client_(std::move(client)) {
  // Started in the body, when all members are initialised, including the counters declared after
  // thread_.
  thread_ = std::thread([this] { Loop(); });
}

TraceExporter::~TraceExporter() { Stop(); }

bool TraceExporter::Enqueue(TraceChunk chunk) {
  const std::size_t n = chunk.size();
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // A chunk is taken whole or refused whole: with a limit of 20000 and 19990 spans buffered, 10
    // more fit and 11 are dropped. Spans that Loop has already taken out no longer count.
    if (stopping_ || pending_spans_ + n > options_.max_buffered_spans) {
      dropped_.fetch_add(n, std::memory_order_relaxed);
      return false;
    }
    pending_.push_back(std::move(chunk));
    pending_spans_ += n;
    // Send in small batches: they stay in cache and never risk the limit.
    wake = pending_spans_ >= BatchSpans();
  }
  if (wake) cv_.notify_one();
  return true;
}

std::size_t TraceExporter::BatchSpans() const {
  // Half the buffer, held between 1 and 1000: a limit of 20000 gives 1000, 500 gives 250. The
  // floor of 1 keeps Loop's wait condition false on an empty buffer; at 0 it would spin.
  return std::max<std::size_t>(1, std::min<std::size_t>(1000, options_.max_buffered_spans / 2));
}

void TraceExporter::Stop() {
  // Held across the join, so a second caller waits for the first and then finds the thread no
  // longer joinable.
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  cv_.notify_one();
  if (thread_.joinable()) thread_.join();
}

void TraceExporter::Loop() {
  for (;;) {
    std::vector<TraceChunk> batch;
    std::size_t spans = 0;
    bool stop;
    {
      std::unique_lock lock(mu_);
      cv_.wait_for(lock, options_.flush_interval,
                   [this] { return stopping_ || pending_spans_ >= BatchSpans(); });
      batch.swap(pending_);
      spans = pending_spans_;
      pending_spans_ = 0;
      // Read under the same lock as the swap. Enqueue refuses chunks once stopping_ is set, so a
      // batch taken with stop true is the last and leaves nothing behind.
      stop = stopping_;
    }
    if (!batch.empty()) Send(std::move(batch), spans);
    if (stop) return;
  }
}

void TraceExporter::Send(std::vector<TraceChunk> chunks, std::size_t spans) {
  httpclient::Request req;
  req.method = "POST";
  req.url = options_.url;
  req.headers.Set("Content-Type", "application/msgpack");
  req.headers.Set("X-Datadog-Trace-Count", std::to_string(chunks.size()));
  req.headers.Set("Datadog-Meta-Lang", "cpp");
  req.headers.Set("Datadog-Meta-Tracer-Version", "brenvix-1");
  req.body = EncodeTraces(chunks);
  auto resp = client_->Do(Context::Background(), req);
  if (resp && resp->status < 300) {
    sent_.fetch_add(spans, std::memory_order_relaxed);
    return;
  }
  dropped_.fetch_add(spans, std::memory_order_relaxed);
  // An agent that is away would otherwise fill the log once a second.
  const TimePoint now = SystemClock().Now();
  // Only the background thread touches last_failure_log_, so it needs no lock. The dropped count
  // logged below is the running total, including spans Enqueue refused.
  if (now - last_failure_log_ < std::chrono::minutes(1)) return;
  last_failure_log_ = now;
  Error err = resp ? Error::New("agent answered status {}", resp->status) : resp.error();
  logging::GetLogger().Warn("datadog: failed to send traces",
                            {{"error", err.Message()},
                             {"url", httpclient::RedactUrl(options_.url)},
                             {"dropped_spans", dropped_.load(std::memory_order_relaxed)}});
}

}  // namespace brenvix::tel::dd
