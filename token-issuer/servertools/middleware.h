// The per-request steps that the service host and the readiness server put
// in front of their routes. Each constructor returns a router handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/core/clock.h"
#include "platform/core/context.h"
#include "platform/http/exchange.h"
#include "platform/http/response.h"
#include "platform/logging/logger.h"

namespace brenvix::servertools {

// What the request steps need of the telemetry tracer: the span of a
// request's context, renamed and tagged. A null pointer means no tracing.
class SpanAccess {
 public:
  virtual ~SpanAccess() = default;
  // Renames the context's span when it has one that can be renamed.
  virtual void SetOperationName(const Context& ctx, std::string_view name) const = 0;
  virtual void SetTag(const Context& ctx, std::string_view key, std::string_view value) const = 0;
};

// Where the request id is kept, in the per-request store and the context.
inline constexpr std::string_view kRequestIDKey = "x-request-id";
inline constexpr std::string_view kRequestIDHeader = "request-id";

// Reads of the body past `limit` bytes fail with http::ErrBodyTooLarge().
http::HandlerFunc RequestSizeLimiter(std::int64_t limit);
// Renames the request's span to "http_server.request".
http::HandlerFunc ServerSpanNameMiddleware(std::shared_ptr<const SpanAccess> tracer);
// The caller's "x-request-id" when UsableRequestID, else a new UUID:
// stored, answered as "request-id" and set as the span's tag.
http::HandlerFunc RequestIDMiddleware(std::shared_ptr<const SpanAccess> tracer);
// Room for the ids that clients and tracing systems send (UUIDs, W3C and
// cloud trace ids, with room to spare).
inline constexpr std::size_t kMaxRequestIDBytes = 200;
// A request id taken as sent: 1 to kMaxRequestIDBytes visible ASCII
// characters.
bool UsableRequestID(std::string_view id);
// Holds every answer of status 400 or more until `minimum` after entry
// (a timer; ends early when the client goes away).
http::HandlerFunc TimingMiddleware(Duration minimum);
// Runs the rest of the chain on the worker pool; when it has not finished
// within `timeout`, `answer` writes the real answer and whatever the rest
// writes later is dropped. The rest's context ends `timeout` + 1 s after
// entry, or when it returns. Routes marked non-blocking run on the calling
// thread, unless their handler asks for the worker pool; one that returns
// after `timeout` has its answer replaced by `answer` all the same.
http::HandlerFunc TimeoutMiddleware(Duration timeout, http::HandlerFunc answer);
// One access-log line per request, written when the request has finished,
// with the answer as it is sent ("/ready" and "/alive" left out when
// `skip_health_checks`).
http::HandlerFunc LoggerMiddleware(logging::Logger logger, bool skip_health_checks);
http::HandlerFunc NoCacheMiddleware();
// Lower-cases the values of the named path parameters.
http::HandlerFunc LowercasePathParamsMiddleware(std::vector<std::string> names);
// Catches exceptions of the rest of the chain: status 500, empty body.
http::HandlerFunc RecoveryMiddleware();
// Writes errors attached to the request as JSON, keeping the status.
http::HandlerFunc ErrorWriterMiddleware();

// What a writer of the time-out step knows once the time-out answer has
// gone out in place of the handlers' late one.
struct SentAnswer {
  int status = 0;
  std::string body;
};
class SentAnswerSource {
 public:
  virtual ~SentAnswerSource() = default;
  // The answer sent instead of the late one; nullopt while none was.
  virtual std::optional<SentAnswer> Sent() const = 0;
};

// The client address: the leftmost "X-Forwarded-For" entry when every entry
// is an IP address, else "X-Real-IP" when it is one, else the peer.
std::string ClientIP(const http::Request& req);

// Unicode lower-casing of UTF-8 text (bytes that are no UTF-8 stay).
std::string ToLowerUTF8(std::string_view text);

}  // namespace brenvix::servertools
