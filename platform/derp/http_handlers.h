// The relay's HTTP side: the upgrade on "/derp", the probe answer and the
// connectivity check.
#pragma once

#include <memory>

#include "platform/derp/server.h"
#include "platform/http/exchange.h"

namespace brenvix::derp {

// Upgrades "Upgrade: DERP" requests to the relay protocol (with no HTTP
// answer at all for "Derp-Fast-Start: 1") and serves the client on its
// connection's I/O thread; anything else, and a request the server would
// not switch (HTTP/1.0, a body left unread), gets 426.
http::HandlerFunc Handler(std::shared_ptr<Server> server);

// The client's address and what its request says about it.
ConnInfo ConnInfoOf(const http::Request& req);

// GET and HEAD: 200, "Access-Control-Allow-Origin: *", no body; other
// methods: 405 "bogus probe method".
void ProbeHandler(http::Exchange& ex);

// 204 with no-cache headers, echoing a valid "X-Tailscale-Challenge" (at
// most 64 of A-Z a-z 0-9 . - _ :) as "X-Tailscale-Response: response
// <challenge>".
void ServeNoContent(http::Exchange& ex);

inline constexpr std::string_view kChallengeHeader = "X-Tailscale-Challenge";
inline constexpr std::string_view kChallengeResponseHeader = "X-Tailscale-Response";

}  // namespace brenvix::derp
