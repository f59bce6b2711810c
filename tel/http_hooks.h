// The Datadog router step that opens each request's server span.
#pragma once

#include <memory>

#include "platform/http/exchange.h"
#include "tel/tracer.h"

namespace brenvix::tel {

namespace dd {
class DDTracer;
}

// Starts a server span "http.request" (resource "<method> <route>"; the
// caller's Datadog propagation headers continue its trace), makes it the
// request context's span, and ends it when the exchange has finished, with
// the answer's status.
http::HandlerFunc NewDDRouterMiddleware(std::shared_ptr<const dd::DDTracer> tracer);

}  // namespace brenvix::tel
