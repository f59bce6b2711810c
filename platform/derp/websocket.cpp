/*
 * Sorts each request three ways: to the wrapped handler, to a 400, or through a 101 answer to the
 * relay server, which then gets the connection wrapped in WebSocket framing.
 */
#include "platform/derp/websocket.h"

#include <openssl/sha.h>

#include "platform/core/base64.h"
#include "platform/core/text.h"
#include "platform/derp/http_handlers.h"
#include "platform/derp/websocket_conn.h"
#include "platform/http/headers.h"

namespace brenvix::derp {
namespace {

constexpr std::string_view kAcceptGUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Whether the comma-separated subprotocol list names "derp" (tokens are
// case-sensitive).
bool OffersDerp(std::string_view list) {
  while (!list.empty()) {
    // For "chat, derp" the first pass cuts at 4 and leaves " derp", which matches once its blank
    // is trimmed.
    const std::size_t comma = list.find(',');
    if (text::TrimBlanks(list.substr(0, comma)) == kWebSocketSubprotocol) return true;
    // The last token has been checked; without this break, npos + 1 would wrap to 0, remove
    // nothing and loop forever.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return false;
}

}  // namespace

std::string WebSocketAccept(std::string_view key) {
  std::string text(key);
  text.append(kAcceptGUID);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // The 20 raw digest bytes are encoded, not their hex text.
  return base64::Encode(std::span<const unsigned char>(digest, sizeof digest), base64::kStd);
}

http::HandlerFunc AddWebSocketSupport(std::shared_ptr<Server> server, http::HandlerFunc base) {
  return [server, base = std::move(base)](http::Exchange& ex) {
    const auto& h = ex.request().headers;
    // Only a request that names the "derp" subprotocol speaks the relay
    // protocol inside WebSocket messages.
    if (!http::EqualFold(h.Get("Upgrade"), "websocket") ||
        !OffersDerp(h.Get("Sec-WebSocket-Protocol")) || !ex.CanUpgrade()) {
      base(ex);
      return;
    }
    const std::string key(text::TrimBlanks(h.Get("Sec-WebSocket-Key")));
    // From here the request has asked for this protocol, so a bad handshake is refused here and
    // never reaches base.
    if (ex.request().method != "GET" || key.empty() ||
        text::TrimBlanks(h.Get("Sec-WebSocket-Version")) != "13") {
      ex.SetHeader("Sec-WebSocket-Version", "13");
      ex.Data(400, "text/plain; charset=utf-8", "bad WebSocket handshake\n");
      return;
    }
    ex.writer().Header().Set("Upgrade", "websocket");
    ex.writer().Header().Set("Connection", "Upgrade");
    ex.writer().Header().Set("Sec-WebSocket-Accept", WebSocketAccept(key));
    ex.writer().Header().Set("Sec-WebSocket-Protocol", std::string(kWebSocketSubprotocol));
    ex.SetStatus(101);
    // The 101 goes out before the upgrade, since the client expects frames only after it.
    ex.writer().WriteHeaderNow();
    // Taken before the upgrade and captured by value, so the callback does not refer to ex.
    ConnInfo info = ConnInfoOf(ex.request());
    ex.UpgradeAsync([server, info](std::shared_ptr<http::AsyncConn> c) {
      server->Accept(NewWebSocketConn(std::move(c)), info);
    });
  };
}

}  // namespace brenvix::derp
