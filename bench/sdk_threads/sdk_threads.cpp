// The SDK's client in a threaded application, against a local fake
// product; see bench/sdk_threads/run for what each mode measures.
#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>
#include <vector>

#include "client/xrm/api_client.h"
#include "platform/httpclient/testing/fake_server.h"

namespace {

using namespace std::chrono_literals;
using brenvix::httpclient::testing::FakeResponse;
using brenvix::httpclient::testing::FakeServer;
using brenvix::httpclient::testing::RecordedRequest;
using Steady = std::chrono::steady_clock;

// Builds a client for the fake server from the common options followed by the mode's own. It ends
// the process on failure, so callers use the result unchecked.
std::shared_ptr<xrm::APIClient> ClientFor(const FakeServer& server,
                                          std::vector<xrm::ConfigOption> extra) {
  std::vector<xrm::ConfigOption> opts = {xrm::WithHost(server.BaseUrl()),
                                         xrm::WithTrustedDomainOverride("127.0.0.1")};
  opts.insert(opts.end(), extra.begin(), extra.end());
  // This lookup answers nothing for whatever name it is asked.
  auto client = xrm::NewAPIClient(std::move(opts), [](const std::string&) { return std::nullopt; });
  if (!client) {
    std::fprintf(stderr, "client: %s\n", client.error().Message().c_str());
    std::exit(1);
  }
  return *client;
}

// The number tells which exchange a token came from: the first gives tok-1, the value Revocation
// later refuses. The far expiry keeps tokens from running out during a run. Doubled braces are
// fmt's escape for single ones.
FakeResponse Token(int n) {
  return FakeResponse::Json(
      200, fmt::format(R"({{"bearer_token":"tok-{}","expires_at":"2100-01-01T00:00:00Z",)"
                       R"("team_name":"acme"}})",
                       n));
}

bool IsExchange(const RecordedRequest& r) { return r.Path().ends_with("/service_token"); }

xrm::CallResult Get(const xrm::APIClient& client, const brenvix::Context& ctx) {
  return client.CallAPI(ctx, xrm::CallParams{.path = "/v1/x", .method = "GET"});
}

double Seconds(Steady::duration d) { return std::chrono::duration<double>(d).count(); }

// Polls with no limit of its own, so it hangs if the condition never comes true.
void WaitFor(const std::function<bool()>& done) {
  while (!done()) std::this_thread::sleep_for(1ms);
}

// 15 callers with 1 s deadlines behind one caller's exchange that hangs 8 s.
void Deadlines() {
  std::atomic<int> exchanges{0};
  FakeServer server([&](const RecordedRequest& r) {
    // Only the exchange is slow; other requests are answered at once, so a long call is one that
    // waited for a token.
    if (!IsExchange(r)) return FakeResponse::Json(200, "{}");
    FakeResponse token = Token(++exchanges);
    token.delay = 8000ms;
    return token;
  });
  auto client =
      ClientFor(server, {xrm::WithAPIKey("key-id", "key-secret"), xrm::WithTeamName("acme")});
  std::thread holder([&] { Get(*client, brenvix::Context::Background()); });
  // The callers must start while the exchange is under way. Without this wait, one of them could
  // begin the exchange itself.
  WaitFor([&] { return exchanges > 0; });

  constexpr int kCallers = 15;
  // Sized before the threads start and never resized. Each thread writes only its own element, and
  // the values are read after the joins, so no lock is needed.
  std::vector<double> took(kCallers);
  std::vector<std::thread> callers;
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      brenvix::CancelFunc cancel;
      brenvix::Context ctx = brenvix::Context::Background().WithTimeout(1s, &cancel);
      const auto start = Steady::now();
      // The result is dropped, since only the time matters. A caller that gives up at its deadline
      // takes about 1 s; one held until the exchange ends takes nearly 8 s.
      Get(*client, ctx);
      took[i] = Seconds(Steady::now() - start);
    });
  }
  for (auto& t : callers) t.join();
  holder.join();
  double longest = 0;
  for (double t : took) longest = std::max(longest, t);
  std::printf("deadlines: longest of %d calls with 1 s deadlines behind an 8 s exchange: %.2f s\n",
              kCallers, longest);
}

// 16 threads calling; the product revokes the client's token; what the 40 s
// after the revocation bring.
void Revocation() {
  // Guards the revoked set, which the server's handler reads while this thread adds to it.
  std::mutex mu;
  std::set<std::string> revoked;
  std::atomic<int> exchanges{0};
  FakeServer server([&](const RecordedRequest& r) {
    if (IsExchange(r)) return Token(++exchanges);
    std::lock_guard lock(mu);
    // The set holds whole header values, so an entry needs its "Bearer " prefix to match.
    if (revoked.contains(r.Header("Authorization"))) {
      return FakeResponse::Json(401, R"({"message":"token revoked"})");
    }
    return FakeResponse::Json(200, "{}");
  });
  auto client =
      ClientFor(server, {xrm::WithAPIKey("key-id", "key-secret"), xrm::WithTeamName("acme")});

  std::atomic<bool> counting{false};
  std::atomic<bool> stop{false};
  std::atomic<long> ok{0};
  std::atomic<long> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 16; ++t) {
    threads.emplace_back([&] {
      while (!stop) {
        // Read before the call, so that a call begun before counting starts is left out even if it
        // ends later.
        const bool counted = counting;
        const bool good = Get(*client, brenvix::Context::Background()).ok();
        if (counted) ++(good ? ok : failed);
      }
    });
  }
  // Gives the client time to fetch its token and the threads time to settle into steady calls.
  std::this_thread::sleep_for(2s);
  {
    std::lock_guard lock(mu);
    // Only the first token is refused; calls succeed again once they carry one from a later
    // exchange.
    revoked.insert("Bearer tok-1");
  }
  const int before = exchanges;
  counting = true;
  std::this_thread::sleep_for(40s);
  // Calls in flight at this point still finish and are counted before the joins return.
  stop = true;
  for (auto& t : threads) t.join();
  std::printf(
      "revocation: in the 40 s after it, %ld of %ld calls succeeded; exchanges: %d before, %d "
      "after\n",
      ok.load(), ok.load() + failed.load(), before, exchanges.load() - before);
}

// Each call's POST reaches the product on a reused connection, which
// closes after reading it, before any answer.
void Post() {
  std::mutex mu;
  std::map<int, int> per_connection;
  FakeServer server([&](const RecordedRequest& r) {
    std::lock_guard lock(mu);
    FakeResponse answer = FakeResponse::Json(200, "{}");
    // Drops the second request on each connection. A GET that opens a connection is number 1 and
    // is answered; the POST that follows on it is number 2 and is cut off.
    answer.drop = ++per_connection[r.connection] == 2;
    return answer;
  });
  // This handler does not know token exchanges, and one would shift the count per connection.
  auto client = ClientFor(server, {xrm::WithNoAuthorization()});
  xrm::SetLogOutput([](std::string_view) {});
  constexpr int kCalls = 100;
  int failed = 0;
  for (int i = 0; i < kCalls; ++i) {
    // Leaves an open connection for the POST to reuse; its own result does not matter.
    Get(*client, brenvix::Context::Background());
    xrm::CallParams post{.path = "/v1/secrets", .method = "POST", .body = R"({"name":"s"})"};
    post.headers["Content-Type"] = "application/json";
    // Adds 1 for a call that did not succeed.
    failed += !client->CallAPI(brenvix::Context::Background(), post).ok();
  }
  std::size_t posts = 0;
  // Counts what the server recorded, not what the client reports. With 100 calls, 100 POSTs print
  // as 1.00 and mean none was sent again; 200 print as 2.00.
  for (const RecordedRequest& r : server.Requests()) posts += r.method == "POST";
  std::printf("post: %.2f POSTs received per call (%d calls, %d failed)\n",
              static_cast<double>(posts) / kCalls, kCalls, failed);
}

}  // namespace

int main(int argc, char** argv) {
  // With no argument the mode is empty and falls through to the usage text and status 2. A
  // completed mode exits 0 whatever its figures are, so a caller must read the printed line.
  const std::string_view what = argc > 1 ? argv[1] : "";
  if (what == "deadlines") {
    Deadlines();
  } else if (what == "revocation") {
    Revocation();
  } else if (what == "post") {
    Post();
  } else {
    std::fprintf(stderr, "usage: bench_sdk_threads deadlines|revocation|post\n");
    return 2;
  }
  return 0;
}
