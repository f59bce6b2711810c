/*
 * Creates spans, collects the ended ones per trace and passes each finished batch to the exporter.
 * Starting a span joins the trace state of the span in the context, or makes a new one; the
 * returned context carries the new span for its children. Ending a span moves its record into that
 * shared state, and the end that brings the open count to zero sends the batch. A span's mutex
 * guards its record and the trace's mutex guards the batch and count; they are never held
 * together.
 */
#include "tel/dd_tracer.h"

#include <unistd.h>

#include <array>
#include <charconv>
#include <chrono>
#include <random>

#include "platform/core/uuid.h"
#include "tel/runtime_metrics.h"
#include "tel/statsd.h"

namespace brenvix::tel::dd {

// The tracer and its spans share one core, so the exporter outlives spans that end after the
// tracer object is gone.
class TracerCore {
 public:
  TracerSettings settings;
  std::unique_ptr<TraceExporter> exporter;
  std::shared_ptr<StatsdClient> runtime_client;
  std::unique_ptr<RuntimeMetrics> runtime_metrics;
  std::atomic<bool> stopped{false};
  std::string runtime_id = NewUUID();
  double process_id = static_cast<double>(::getpid());
};

namespace {

constexpr std::string_view kContextKey = "brenvix.tel.dd.span";

constexpr int kUserReject = -1;
constexpr int kAutoKeep = 1;
constexpr int kUserKeep = 2;

// Each thread has its own generator, seeded once, so drawing an id takes no lock. Zero is drawn
// again: a parent_id of zero means no parent, and ParseRemoteParent refuses it.
std::uint64_t RandomID() {
  thread_local std::mt19937_64 rng = [] {
    std::array<std::byte, 8> seed;
    RandomBytes(seed);
    std::uint64_t s = 0;
    for (std::byte b : seed) s = (s << 8) | static_cast<std::uint64_t>(b);
    return std::mt19937_64(s);
  }();
  for (;;) {
    // 63 bits: some agents and back ends read ids as signed.
    std::uint64_t id = rng() & 0x7fffffffffffffffULL;
    if (id != 0) return id;
  }
}

std::int64_t NowNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Overwrites the first entry with this key or appends a new one, so setting a tag twice keeps one
// entry holding the last value.
template <typename V>
void Put(std::vector<std::pair<std::string, V>>& list, std::string_view key, V value) {
  for (auto& [k, v] : list) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  list.emplace_back(std::string(key), std::move(value));
}

}  // namespace

// The spans of one trace on this process that have not all ended yet.
struct TraceState {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  int priority = kAutoKeep;
  std::string decision_maker;  // "_dd.p.dm"
  std::optional<double> rule_rate;
  // Guards done and open only. The fields above are set before the state is shared and then read
  // without a lock, so they must not change afterwards.
  std::mutex mu;
  TraceChunk done;
  int open = 0;
};

// The data behind a DDSpan, also reachable from the context. mu guards rec and finished; span_id
// repeats rec.span_id because children read it without the lock, even after Finish has moved rec
// away.
class SpanState {
 public:
  std::shared_ptr<TracerCore> core;
  std::shared_ptr<TraceState> trace;
  std::uint64_t span_id = 0;
  bool local_root = false;
  std::chrono::steady_clock::time_point started;
  std::mutex mu;
  SpanRecord rec;
  bool finished = false;

  void SetTag(Tag tag);
  void Finish();
};

struct ContextSpan {
  std::shared_ptr<DDSpan> span;
  std::shared_ptr<SpanState> state;
};

// Routes a tag by key and type: a boolean "error" sets the error flag, three string keys fill
// record fields, other strings and booleans go to meta, and numbers go to metrics as doubles.
void SpanState::SetTag(Tag tag) {
  std::lock_guard lock(mu);
  if (finished) return;
  if (tag.Key == "error") {
    if (const bool* b = std::get_if<bool>(&tag.Value)) {
      rec.error = *b ? 1 : 0;
      return;
    }
  }
  if (const std::string* s = std::get_if<std::string>(&tag.Value)) {
    if (tag.Key == "resource.name") {
      rec.resource = *s;
    } else if (tag.Key == "service.name") {
      rec.service = *s;
    } else if (tag.Key == "span.type") {
      rec.type = *s;
    } else {
      Put(rec.meta, tag.Key, *s);
    }
  } else if (const std::int64_t* i = std::get_if<std::int64_t>(&tag.Value)) {
    Put(rec.metrics, tag.Key, static_cast<double>(*i));
  } else if (const double* d = std::get_if<double>(&tag.Value)) {
    Put(rec.metrics, tag.Key, *d);
  } else if (const bool* b = std::get_if<bool>(&tag.Value)) {
    Put(rec.meta, tag.Key, std::string(*b ? "true" : "false"));
  }
}

// Only the first call counts. With a root and one child open, the child's end lowers the count
// from 2 to 1 and returns; the root's end reaches 0 and sends both records, child first.
void SpanState::Finish() {
  SpanRecord done;
  {
    std::lock_guard lock(mu);
    if (finished) return;
    finished = true;
    rec.duration = std::chrono::duration_cast<std::chrono::nanoseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    done = std::move(rec);
  }
  TraceChunk chunk;
  {
    std::lock_guard lock(trace->mu);
    trace->done.push_back(std::move(done));
    if (--trace->open > 0) return;
    chunk.swap(trace->done);
  }
  if (core->stopped.load(std::memory_order_acquire)) return;
  // The trace-level fields go on the chunk's local root (else its first span).
  SpanRecord* root = &chunk.front();
  // Picks the first record whose parent is not in the chunk. For (id 2, parent 1) then (id 1,
  // parent 0), record 2 finds its parent and record 1 does not, so record 1 becomes root.
  for (SpanRecord& s : chunk) {
    bool parent_here = false;
    for (const SpanRecord& p : chunk) parent_here = parent_here || p.span_id == s.parent_id;
    if (!parent_here) {
      root = &s;
      break;
    }
  }
  Put(root->metrics, "_sampling_priority_v1", static_cast<double>(trace->priority));
  if (trace->rule_rate) Put(root->metrics, "_dd.rule_psr", *trace->rule_rate);
  if (!trace->decision_maker.empty()) Put(root->meta, "_dd.p.dm", trace->decision_maker);
  if (trace->high != 0) Put(root->meta, "_dd.p.tid", fmt::format("{:016x}", trace->high));
  core->exporter->Enqueue(std::move(chunk));
}

std::optional<SpanContext> DDSpan::Context() const {
  if (!inner_) return std::nullopt;
  return SpanContext(inner_->span_id, inner_->trace->high, inner_->trace->low);
}

void DDSpan::End() {
  if (inner_) inner_->Finish();
}

void DDSpan::SetError(const std::optional<Error>& err) {
  if (!err || !inner_) return;
  inner_->SetTag(Tag{"error", true});
  inner_->SetTag(Tag{"error.msg", err->Message()});
}

void DDSpan::SetTag(Tag tag) {
  if (inner_) inner_->SetTag(std::move(tag));
}

void DDSpan::SetOperationName(std::string_view name) {
  if (!inner_) return;
  std::lock_guard lock(inner_->mu);
  if (!inner_->finished) inner_->rec.name = std::string(name);
}

std::shared_ptr<Span> DDTracer::SpanFromContext(const Context& ctx) const {
  const ContextSpan* cs = ctx.ValueAs<ContextSpan>(kContextKey);
  if (cs == nullptr) return nullptr;
  return cs->span;
}

std::pair<Context, std::shared_ptr<Span>> DDTracer::StartSpan(const Context& ctx,
                                                              std::string_view name) const {
  return StartSpanWith(ctx, name, {});
}

// A span in the context wins over options.remote_parent. Only a new trace can take a sampling
// decision; children share it through the TraceState.
std::pair<Context, std::shared_ptr<Span>> DDTracer::StartSpanWith(const Context& ctx,
                                                                  std::string_view name,
                                                                  StartOptions options) const {
  const TracerSettings& s = core_->settings;
  auto state = std::make_shared<SpanState>();
  state->core = core_;
  state->started = std::chrono::steady_clock::now();
  SpanRecord& r = state->rec;
  r.span_id = state->span_id = RandomID();
  r.name = std::string(name);
  r.resource = options.resource.empty() ? r.name : std::move(options.resource);
  r.service = s.service;
  r.type = std::move(options.type);
  r.start = NowNanos();
  r.meta.reserve(options.meta.size() + 8);
  r.meta.emplace_back("env", s.env);
  r.meta.emplace_back("version", s.version);
  for (auto& kv : options.meta) r.meta.push_back(std::move(kv));

  const ContextSpan* parent = ctx.ValueAs<ContextSpan>(kContextKey);
  if (parent != nullptr) {
    state->trace = parent->state->trace;
    r.parent_id = parent->state->span_id;
  } else {
    auto trace = std::make_shared<TraceState>();
    state->local_root = true;
    if (options.remote_parent) {
      const RemoteParent& rp = *options.remote_parent;
      trace->high = rp.trace_id_high;
      trace->low = rp.trace_id_low;
      r.parent_id = rp.span_id;
      if (rp.sampling_priority) trace->priority = *rp.sampling_priority;
    } else {
      // 128-bit ids: the start second in the top 32 bits, then zeros.
      trace->high = static_cast<std::uint64_t>(r.start / 1'000'000'000) << 32;
      // For a start at second 1700000000 the high half is 0x6553f10000000000; this low half alone
      // feeds the sampling test and the record's trace_id.
      trace->low = RandomID();
    }
    // A priority sent by the caller is kept, and rule_rate and decision_maker stay unset, so that
    // Finish does not report a local decision.
    if (!options.remote_parent || !options.remote_parent->sampling_priority) {
      if (s.sample_rate) {
        // The product wraps modulo 2^64 and is compared with rate times 2^64, so an id gets the
        // same answer each time at the same rate. At 0.25 the limit is 2^62, about 4.61e18: low 1
        // gives 1.11e18 and is kept, low 5 gives 5.56e18 and is rejected. A rate of 1 skips the
        // comparison because the conversion to double can round up to the limit itself.
        const double rate = *s.sample_rate;
        const bool keep = rate >= 1.0 || static_cast<double>(trace->low * 1111111111111111111ULL) <
                                             rate * 18446744073709551616.0;
        trace->priority = keep ? kUserKeep : kUserReject;
        trace->rule_rate = rate;
        trace->decision_maker = "-3";
      } else {
        trace->priority = kAutoKeep;
        trace->decision_maker = "-0";
      }
    }
    state->trace = std::move(trace);
    r.meta.emplace_back("language", "cpp");
    r.meta.emplace_back("runtime-id", core_->runtime_id);
    r.metrics.emplace_back("process_id", core_->process_id);
  }
  r.trace_id = state->trace->low;
  {
    // Counted before the span is returned; while its parent is open too, the count stays above
    // zero and both leave in one chunk.
    std::lock_guard lock(state->trace->mu);
    ++state->trace->open;
  }
  auto span = std::make_shared<DDSpan>(state);
  Context child = ctx.WithValue(std::string(kContextKey), ContextSpan{span, state});
  return {std::move(child), std::move(span)};
}

Result<std::shared_ptr<TracerCore>> StartTracer(TracerSettings settings,
                                                TraceExporter::Options exporter_options,
                                                Clock& clock) {
  auto core = std::make_shared<TracerCore>();
  if (settings.runtime_metrics) {
    // A client of its own: the runtime metrics keep the names the
    // dashboards know, without the service's metric namespace.
    std::vector<std::string> tags = settings.statsd_tags;
    tags.push_back("runtime-id:" + core->runtime_id);
    auto client =
        StatsdClient::New(StatsdClient::Options{.addr = settings.dogstatsd_addr, .tags = tags});
    if (!client) return Fail(Error::Wrap("runtime metrics", client.error()));
    core->runtime_client = std::move(*client);
  }
  // Read before settings is moved below; replaces any url the caller put in the options.
  exporter_options.url = settings.agent_url + "/v0.4/traces";
  auto exporter = TraceExporter::New(std::move(exporter_options));
  if (!exporter) return Fail(exporter.error());
  core->settings = std::move(settings);
  core->exporter = std::move(*exporter);
  if (core->runtime_client) {
    core->runtime_metrics = std::make_unique<RuntimeMetrics>(clock, core->runtime_client);
  }
  return core;
}

void StopTracer(TracerCore& core) {
  if (core.runtime_metrics) {
    core.runtime_metrics->Stop();
    (void)core.runtime_client->Close();
  }
  core.exporter->Stop();
  core.stopped.store(true, std::memory_order_release);
}

const TracerSettings& SettingsOf(const TracerCore& core) { return core.settings; }
const TraceExporter& ExporterOf(const TracerCore& core) { return *core.exporter; }

namespace {

// Accepts only a string made up entirely of digits that fits 64 bits: "12a", "+5" and "" fail. Use
// *out only on true, as "12a" still stores 12.
bool ParseDecimal(std::string_view s, std::uint64_t* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out, 10);
  return ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

// Both ids must be present and non-zero, or there is no parent; a bad priority or tid entry is
// ignored and the rest is kept.
std::optional<RemoteParent> ParseRemoteParent(std::string_view trace_id, std::string_view parent_id,
                                              std::string_view priority, std::string_view tags) {
  RemoteParent rp;
  if (!ParseDecimal(trace_id, &rp.trace_id_low) || rp.trace_id_low == 0) return std::nullopt;
  if (!ParseDecimal(parent_id, &rp.span_id) || rp.span_id == 0) return std::nullopt;
  if (!priority.empty()) {
    int p = 0;
    auto [end, ec] = std::from_chars(priority.data(), priority.data() + priority.size(), p);
    if (ec == std::errc() && end == priority.data() + priority.size() && p >= -1 && p <= 2) {
      rp.sampling_priority = p;
    }
  }
  // "_dd.p.tid=<16 hex digits>" among comma-separated key=value pairs.
  constexpr std::string_view kTid = "_dd.p.tid=";
  // For "a=1,_dd.p.tid=6553f10000000000" the pairs start at 0 and 4; the last end is size(), so
  // start passes it and the loop stops.
  for (std::size_t start = 0; start <= tags.size();) {
    std::size_t end = tags.find(',', start);
    if (end == std::string_view::npos) end = tags.size();
    std::string_view kv = tags.substr(start, end - start);
    if (kv.starts_with(kTid) && kv.size() == kTid.size() + 16) {
      std::uint64_t high = 0;
      auto digits = kv.substr(kTid.size());
      auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), high, 16);
      if (ec == std::errc() && p == digits.data() + digits.size()) rp.trace_id_high = high;
    }
    start = end + 1;
  }
  return rp;
}

}  // namespace brenvix::tel::dd
