/*
 * Turns one line read from a connection into a verdict and at most one log line. ServeLineConn
 * reads up to the first newline, ParseLineRequest splits the text, record checks the beacon, and
 * EncodeLineResponse sends the verdict back with the echo. A line that cannot be read or parsed
 * gets no answer, while a failed check is answered with false. Threads may share a server: the
 * seen set changes under seen_mu_, and each limiter has its own lock.
 */
#include "protocoldiag/server.h"

#include "logattr/logattr.h"

namespace brenvix::protocoldiag {

rateLimiter::rateLimiter(int burst, Duration interval, MonoNow now)
    : burst_(burst),
      tokens_(burst),
      interval_(interval),
      now_(now ? std::move(now) : MonoNow([] { return std::chrono::steady_clock::now(); })) {
  // The first window starts at construction, not at the first call. This is set in the body
  // because now_ is declared after last_ and so is initialised later.
  last_ = now_();
}

std::unique_ptr<rateLimiter> newRateLimiter(int burst, Duration interval, MonoNow now) {
  return std::make_unique<rateLimiter>(burst, interval, std::move(now));
}

bool rateLimiter::allow() {
  std::lock_guard lock(mu_);
  const MonoTime now = now_();
  // The whole burst comes back at once, and unused allowances are not carried over. With burst 2
  // and 1 s, two calls at 0 ms pass, one at 999 ms fails, and one at 1000 ms refills to 2, takes
  // one and starts the next window.
  if (now - last_ >= interval_) {
    tokens_ = burst_;
    last_ = now;
  }
  if (tokens_ <= 0) return false;
  --tokens_;
  return true;
}

Result<LineRequest> ParseLineRequest(std::string_view line) {
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
  constexpr std::string_view kTag = "PD1 ";
  if (!line.starts_with(kTag)) return Failf("protocoldiag: not a protocol diagnostics line");
  const std::string_view rest = line.substr(kTag.size());
  auto malformed = [] { return Failf("protocoldiag: malformed protocol diagnostics line"); };
  if (rest.find('\t') != std::string_view::npos) return malformed();
  std::string_view pieces[3];
  std::size_t count = 0, start = 0;
  for (;;) {
    const std::size_t blank = rest.find(' ', start);
    const std::string_view piece =
        rest.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start);
    // The count check refuses a fourth piece before it could be stored past the end of the array.
    // An empty piece means two blanks in a row or a blank at either end.
    if (piece.empty() || count == 3) return malformed();
    pieces[count++] = piece;
    if (blank == std::string_view::npos) break;
    start = blank + 1;
  }
  if (count != 3) return malformed();
  return LineRequest{std::string(pieces[0]), std::string(pieces[1]), std::string(pieces[2])};
}

std::string EncodeLineResponse(bool verified, std::string_view echo) {
  std::string out = "PD1 OK ";
  out += verified ? "true" : "false";
  out += ' ';
  out += echo;
  out += '\n';
  return out;
}

// A wall clock passed in is kept by reference, so it must outlive the server. Both limiters get a
// copy of the same monotonic source.
Server::Server(std::shared_ptr<const BeaconKeys> keys, logging::Logger l, ServerClocks clocks,
               std::unique_ptr<sync::LRU<std::string, bool>> seen)
    : keys_(std::move(keys)),
      l_(std::move(l)),
      wall_(clocks.wall ? *clocks.wall : SystemClock()),
      seen_(std::move(seen)),
      unverifiedLog_(newRateLimiter(10, std::chrono::seconds(1), clocks.mono)),
      arrivalLog_(newRateLimiter(200, std::chrono::seconds(1), clocks.mono)) {}

Result<std::shared_ptr<Server>> Server::NewServer(std::shared_ptr<const BeaconKeys> keys,
                                                  const logging::Logger* logger,
                                                  ServerClocks clocks) {
  if (!keys) return Failf("protocoldiag: beacon keys are required");
  logging::Logger base = logger ? *logger : logging::GetLogger();
  auto seen = sync::LRU<std::string, bool>::New(kSeenCapacity);
  if (!seen) return Fail(seen.error());
  return std::shared_ptr<Server>(new Server(std::move(keys),
                                            base.With({logging::ComponentAttr("protocoldiag")}),
                                            std::move(clocks), std::move(*seen)));
}

// The set is bounded, so a key pushed out by newer ones counts as new and can be logged again.
bool Server::SeenAdd(const std::string& key) {
  std::lock_guard lock(seen_mu_);
  if (seen_->Peek(key)) return false;
  seen_->Add(key, true);
  return true;
}

bool Server::record(std::string_view protocol, std::string_view probe, std::string_view beacon) {
  // Comes before the beacon check: an overlong name is answered false even with a good beacon, and
  // only its length is logged.
  if (probe.size() > kMaxProbeNameBytes) {
    if (unverifiedLog_->allow()) {
      l_.Info("protocoldiag unverified arrival",
              {{"protocol", protocol},
               {"probeLen", static_cast<std::int64_t>(probe.size())},
               {"reason", "probe name too long"}});
    }
    return false;
  }
  auto [claims, err] = keys_->Verify(beacon, wall_.Now());
  if (err) {
    if (unverifiedLog_->allow()) {
      l_.Info("protocoldiag unverified arrival", {{"protocol", protocol}, logattr::Error(*err)});
    }
    return false;
  }
  std::string key = claims.RunID;
  // The zero bytes keep the parts apart: run "ab" with probe "c" must not give the same key as run
  // "a" with probe "bc".
  key += '\0';
  key.append(probe);
  key += '\0';
  key.append(protocol);
  // SeenAdd must come first, so that a repeat spends no allowance. The price is that an arrival
  // refused by the limiter stays in the set, and its repeats are not logged either.
  if (SeenAdd(key) && arrivalLog_->allow()) {
    // The team is logged even when empty: an empty text, not a dropped key.
    l_.Info("protocoldiag arrival", {{"runId", claims.RunID},
                                     {"agentType", claims.AgentType},
                                     {"agentId", claims.AgentID},
                                     {"teamName", claims.TeamName},
                                     {"protocol", protocol},
                                     {"probe", probe}});
  }
  return true;
}

void Server::ServeLineConn(net::Conn& conn, std::string_view protocol) {
  (void)conn.SetDeadline(SystemClock().Now() + kExchangeTimeout);
  std::string line;
  char buf[4096];
  bool got_line = false;
  std::optional<Error> read_err;
  while (!got_line) {
    if (line.size() >= kMaxLineBytes) {
      read_err = Error("protocoldiag: line too long");
      break;
    }
    // Capping the read at the room left keeps the line within kMaxLineBytes, newline included. The
    // check above has already ruled out a room of 0.
    const std::size_t want = std::min(sizeof buf, kMaxLineBytes - line.size());
    auto n = conn.Read(std::span<char>(buf, want));
    if (!n) {
      read_err = n.error();
      break;
    }
    const std::string_view chunk(buf, *n);
    if (const std::size_t nl = chunk.find('\n'); nl != std::string_view::npos) {
      // Whatever follows the first line is never looked at.
      line.append(chunk.substr(0, nl + 1));
      got_line = true;
    } else {
      line.append(chunk);
    }
  }
  // The loop ends without a line only through the two breaks that set read_err, so the error is
  // present here.
  if (!got_line) {
    l_.Debug("protocoldiag line read failed", {{"protocol", protocol}, logattr::Error(read_err)});
    return;
  }
  auto req = ParseLineRequest(line);
  if (!req) {
    l_.Debug("protocoldiag bad line", {{"protocol", protocol}, logattr::Error(req.error())});
    return;
  }
  const bool ok = record(protocol, req->probe, req->beacon);
  // The arrival is already recorded, so a failed write does not undo it: a client that tries again
  // gets its verdict but adds no second arrival line.
  if (auto st = conn.Write(EncodeLineResponse(ok, req->echo)); !st) {
    l_.Debug("protocoldiag line write failed", {{"protocol", protocol}, logattr::Error(st.error())});
  }
}

}  // namespace brenvix::protocoldiag
