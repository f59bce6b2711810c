// The relay protocol carried in WebSocket binary messages, for clients that
// can only open WebSockets (browsers): a request on "/derp" with
// "Upgrade: websocket" and the subprotocol "derp" is accepted as a
// WebSocket and its stream handed to the relay; any other request goes to
// the wrapped handler.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "platform/derp/server.h"
#include "platform/http/exchange.h"

namespace brenvix::derp {

http::HandlerFunc AddWebSocketSupport(std::shared_ptr<Server> server, http::HandlerFunc base);

// The Sec-WebSocket-Accept value for a client's Sec-WebSocket-Key.
std::string WebSocketAccept(std::string_view key);

inline constexpr std::string_view kWebSocketSubprotocol = "derp";

}  // namespace brenvix::derp
