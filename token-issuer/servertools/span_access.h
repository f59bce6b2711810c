// The request steps' span access over a telemetry tracer: the span of a
// request's context renamed and tagged through the tracer.
#pragma once

#include <memory>

#include "tel/tracer.h"
#include "token-issuer/servertools/middleware.h"

namespace brenvix::servertools {

// Renames and tags the span of a request's context through `tracer` (no
// tracer: the no-op one). A span that cannot be renamed keeps its name.
std::shared_ptr<const SpanAccess> NewSpanAccess(std::shared_ptr<const tel::Tracer> tracer);

}  // namespace brenvix::servertools
