// A path multiplexer with exact-path routes only: any other path is
// answered 404 "404 page not found" as plain text, with no JSON body.
#pragma once

#include <map>
#include <string>

#include "platform/http/exchange.h"

namespace brenvix::derp {

http::HandlerFunc ExactPathMux(std::map<std::string, http::HandlerFunc, std::less<>> routes);

}  // namespace brenvix::derp
