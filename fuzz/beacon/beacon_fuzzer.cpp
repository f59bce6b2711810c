// The diagnostic line as the probe node's port 7 hands it over from anyone:
// read from a connection in pieces the first byte sizes, parsed, its beacon
// decoded and verified. The answer is nothing or one line carrying the
// request's echo. A beacon the input wrote itself never verifies (the key
// is drawn at start); one the target signs for the input's claims
// verifies exactly when its claims read, name the key and have not
// expired, and no longer once one character of its body is changed.
//
// Input: one byte (its low six bits size the reads; its top bit picks
// the mode), then either the connection's bytes, or, to be signed,
// "claims JSON \0 probe \0 echo \0 a position to change".
#include <openssl/rand.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common/fuzz_input.h"
#include "platform/core/base64.h"
#include "platform/logging/json_handler.h"
#include "platform/net/conn.h"
#include "protocoldiag/beacon.h"
#include "protocoldiag/server.h"

namespace {

namespace pd = brenvix::protocoldiag;
using brenvix::Result;
using brenvix::Status;

class Discard : public brenvix::logging::Output {
 public:
  Status Write(std::string_view) const override { return {}; }
};

// Hands out `in` in reads of at most `step` bytes, then the end of the
// stream; keeps what is written.
class ScriptedConn : public brenvix::net::Conn {
 public:
  ScriptedConn(std::string_view in, std::size_t step) : in_(in), step_(step) {}
  Result<std::size_t> Read(std::span<char> buf) override {
    if (in_.empty()) return brenvix::Fail(brenvix::net::ErrEOF());
    const std::size_t n = std::min({buf.size(), step_, in_.size()});
    std::copy_n(in_.data(), n, buf.data());
    in_.remove_prefix(n);
    return n;
  }
  Status Write(std::string_view data) override {
    out_.append(data);
    return {};
  }
  Status SetDeadline(brenvix::TimePoint) override { return {}; }
  void Close() override {}
  const std::string& out() const { return out_; }

 private:
  std::string_view in_;
  std::size_t step_;
  std::string out_;
};

struct Target {
  std::string key;
  std::shared_ptr<const pd::BeaconKeys> keys;
  std::shared_ptr<pd::Server> server;
};

Target& Get() {
  static Target* t = [] {
    brenvix::logging::JSONOptions o;
    o.output = std::make_shared<Discard>();
    o.error_output = o.output;
    brenvix::logging::SetLogger(brenvix::logging::NewJSONLoggerWithOptions(o, {}));
    auto* t = new Target;
    t->key.resize(32);
    if (RAND_bytes(reinterpret_cast<unsigned char*>(t->key.data()), 32) != 1) __builtin_trap();
    auto keys = pd::BeaconKeys::NewBeaconKeys({{"k1", t->key}});
    if (!keys) __builtin_trap();
    t->keys = std::make_shared<pd::BeaconKeys>(std::move(*keys));
    auto s = pd::Server::NewServer(t->keys, nullptr);
    if (!s) __builtin_trap();
    t->server = *s;
    return t;
  }();
  return *t;
}

std::string Serve(std::string_view bytes, std::size_t step) {
  ScriptedConn conn(bytes, step);
  Get().server->ServeLineConn(conn, "fuzz");
  return conn.out();
}

// The answer is nothing or "PD1 OK <verdict> <echo>\n" for the echo of the
// request's first line; the verdict, or nullopt for no answer.
std::optional<bool> Verdict(std::string_view bytes, const std::string& answer) {
  if (answer.empty()) return std::nullopt;
  std::string_view line = bytes.substr(0, bytes.find('\n'));
  auto req = pd::ParseLineRequest(line);
  if (!req) __builtin_trap();  // answered a line that does not parse
  if (answer == pd::EncodeLineResponse(true, req->echo)) return true;
  if (answer == pd::EncodeLineResponse(false, req->echo)) return false;
  __builtin_trap();
}

std::string Token(std::string_view s, char fallback) {
  std::string out(s);
  for (char& c : out) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') c = '_';
  }
  if (out.empty()) out = fallback;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  Target& t = Get();
  const std::size_t step = 1 + (data[0] & 0x3F);
  std::string_view in = brenvix::fuzz::AsText(data + 1, size - 1);
  if ((data[0] & 0x80) == 0) {
    if (Verdict(in, Serve(in, step)) == true) __builtin_trap();
    return 0;
  }
  auto f = brenvix::fuzz::SplitFields(in, '\0', 4);
  const std::string body = brenvix::base64::Encode(f[0], brenvix::base64::kRawUrl);
  const std::string beacon =
      "pdb1." + body + "." +
      brenvix::base64::Encode(pd::beaconMAC(t.key, body), brenvix::base64::kRawUrl);
  const std::string probe = Token(f[1], 'p');
  const std::string line = "PD1 " + beacon + " " + probe + " " + Token(f[2], 'e') + "\n";
  const std::optional<bool> verdict = Verdict(line, Serve(line, step));
  if (!verdict) __builtin_trap();  // a well-formed line is always answered
  auto decoded = pd::decodeBeacon(beacon);
  const bool want = decoded && decoded->claims.KeyID == "k1" &&
                    brenvix::SystemClock().Now() <= decoded->claims.ExpiresAt &&
                    probe.size() <= pd::kMaxProbeNameBytes;
  // Expiry may pass between the two readings of the clock, never the other way.
  if (*verdict && !want) __builtin_trap();
  if (!*verdict && want &&
      decoded->claims.ExpiresAt > brenvix::SystemClock().Now() + std::chrono::seconds(1)) {
    __builtin_trap();
  }
  if (*verdict && !body.empty()) {
    std::size_t at = 0;
    for (char c : f[3]) at = at * 31 + static_cast<unsigned char>(c);
    at %= body.size();
    std::string changed = line;
    char& c = changed[4 + 5 + at];
    c = c == 'A' ? 'B' : 'A';
    if (Verdict(changed, Serve(changed, step)) == true) __builtin_trap();
  }
  return 0;
}
