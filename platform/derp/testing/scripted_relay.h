// A relay server whose clients are scripted connections on one loop, plain
// or over the WebSocket layer: for tests and fuzz targets of the sessions,
// their queues and what the relay writes, with no socket or thread.
#pragma once

#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "platform/derp/server.h"
#include "platform/derp/testing/scripted_conn.h"
#include "platform/derp/testing/wire_frames.h"
#include "platform/derp/websocket_conn.h"

namespace brenvix::derp::testing {

class ScriptedRelay {
 public:
  struct Peer {
    NodePrivate key;
    std::shared_ptr<ScriptedConn> conn;
    std::string in;  // what the relay wrote, not yet taken as frames
    std::string ws_in;
    bool bad_output = false;  // the relay wrote something that is no valid frame
  };

  explicit ScriptedRelay(bool websocket = false, std::string mesh_key = "")
      : websocket_(websocket),
        server(Server::NewServer(NodePrivate::Generate(), [this](std::string_view s) {
          std::lock_guard lock(mu_);
          logs_.emplace_back(s);
        })) {
    if (!mesh_key.empty()) (void)server->SetMeshKey(mesh_key);
  }
  ~ScriptedRelay() {
    for (auto& p : peers) p.conn->Reset();
    loop.Run();
    (void)server->Close();
  }

  // A connection whose handshake the test drives.
  Peer& Open(NodePrivate key = NodePrivate::Generate()) {
    Peer& p = peers.emplace_back();
    p.key = std::move(key);
    p.conn = std::make_shared<ScriptedConn>(loop);
    std::shared_ptr<http::AsyncConn> c = p.conn;
    if (websocket_) c = NewWebSocketConn(std::move(c));
    server->Accept(std::move(c), {"127.0.0.1", static_cast<std::uint16_t>(peers.size())});
    return p;
  }

  // A client with its handshake done and the relay's two first frames taken.
  Peer& Connect(NodePrivate key = NodePrivate::Generate(), ClientInfo info = DefaultInfo()) {
    Peer& p = Open(std::move(key));
    Send(p, ClientInfoFrame(p.key, server->PublicKey(), info));
    loop.Run();
    const auto first = Take(p);
    if (first.size() < 2 || first[0].type != 0x01 || first[1].type != 0x03) p.bad_output = true;
    return p;
  }

  static ClientInfo DefaultInfo() {
    ClientInfo i;
    i.can_ack_pings = true;
    return i;
  }

  // Relay-stream bytes from `p`: as they are, or in one binary message.
  void Send(Peer& p, std::string_view stream) {
    p.conn->Feed(websocket_ ? ClientWsFrame(0x2, stream) : std::string(stream));
  }
  void SendPacket(Peer& p, const Peer& to, std::string_view packet) {
    Send(p, RelayFrameBytes(0x04, std::string(to.key.Public().Raw()) + std::string(packet)));
  }

  // The relay frames written to `p` since the last call.
  std::vector<RelayFrame> Take(Peer& p) {
    std::string w = p.conn->TakeWritten();
    if (websocket_) {
      p.ws_in += w;
      auto frames = TakeServerWsFrames(p.ws_in);
      if (!frames) {
        p.bad_output = true;
        return {};
      }
      for (const auto& f : *frames) {
        if (f.opcode == 0x2 || f.opcode == 0x0) p.in += f.payload;
      }
    } else {
      p.in += w;
    }
    return TakeRelayFrames(p.in);
  }

  // The packets among `frames` from `from`.
  static std::vector<std::string> PacketsFrom(const std::vector<RelayFrame>& frames,
                                              const Peer& from) {
    std::vector<std::string> out;
    for (const auto& f : frames) {
      if (f.type == 0x05 && f.payload.substr(0, kKeyLen) == from.key.Public().Raw()) {
        out.push_back(f.payload.substr(kKeyLen));
      }
    }
    return out;
  }

  bool Logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : logs_) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

  ScriptedLoop loop;

 private:
  const bool websocket_;
  std::mutex mu_;
  std::vector<std::string> logs_;

 public:
  std::shared_ptr<Server> server;
  std::deque<Peer> peers;  // stable addresses
};

}  // namespace brenvix::derp::testing
