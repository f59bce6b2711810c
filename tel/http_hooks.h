// What the HTTP service's request chain takes of the telemetry provider:
// the Datadog router step that opens each request's server span, and the
// span access of the span-name and request-id steps.
#pragma once

#include <memory>

#include "platform/http/exchange.h"
#include "tel/tracer.h"
#include "token-issuer/servertools/middleware.h"

namespace brenvix::tel {

namespace dd {
class DDTracer;
}

// Starts a server span "http.request" (resource "<method> <route>"; the
// caller's Datadog propagation headers continue its trace), makes it the
// request context's span, and ends it when the exchange has finished, with
// the answer's status.
http::HandlerFunc NewDDRouterMiddleware(std::shared_ptr<const dd::DDTracer> tracer);

// Renames and tags the span of a request's context through `tracer`.
std::shared_ptr<const servertools::SpanAccess> NewSpanAccess(std::shared_ptr<const Tracer> tracer);

}  // namespace brenvix::tel
