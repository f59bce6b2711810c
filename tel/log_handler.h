// The Datadog log handler: adds the group "dd" (trace and span ids when the
// context holds a span, then service, env and version) to every record.
#pragma once

#include <memory>
#include <string>

#include "platform/logging/logger.h"
#include "tel/tracer.h"

namespace brenvix::tel {

// A null `next` stands for a JSON-lines handler on standard output at INFO.
std::shared_ptr<const logging::Handler> NewDDContextHandler(
    std::shared_ptr<const logging::Handler> next, std::shared_ptr<const Tracer> tracer,
    std::string service, std::string env, std::string version);

}  // namespace brenvix::tel
