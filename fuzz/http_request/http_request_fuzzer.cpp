// Raw bytes as a connection delivers them: read into requests by the
// server's own reader, in pieces whose sizes the input picks, and every
// request run through the service's handler chain (with the issue-token
// route) to a written answer head. Nothing may crash or throw.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz/common/fuzz_input.h"
#include "platform/http/exchange.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"
#include "platform/logging/json_handler.h"
#include "token-issuer/api/server/server.h"
#include "token-issuer/service/tokenissuer/service.h"

namespace {

namespace http = brenvix::http;
namespace server = brenvix::tokenissuer::api::server;
using brenvix::Clock;
using brenvix::Context;
using brenvix::Duration;
using brenvix::Result;
using brenvix::Status;

class NeverTimer : public brenvix::Timer {
 public:
  bool Stop() override { return true; }
};

// Runs offloaded work at once; deadlines never fire.
class InlineRuntime : public http::Runtime {
 public:
  void Offload(std::function<void()> f) override { f(); }
  std::shared_ptr<brenvix::Timer> After(Duration, std::function<void()>) override {
    return std::make_shared<NeverTimer>();
  }
  Clock& TimerClock() override { return brenvix::SystemClock(); }
};

class Discard : public brenvix::logging::Output {
 public:
  Status Write(std::string_view) const override { return {}; }
};

// The issuer behind the route: every request that reaches it fails.
class NoIssuer : public server::StrictServerInterface {
 public:
  Result<server::IssueBVXTokenResponsePtr> IssueBVXToken(
      const Context&, const server::IssueBVXTokenRequestObject&) override {
    return brenvix::Failf("fuzz: no issuer");
  }
};

http::ServeFunc& Chain() {
  static http::ServeFunc* chain = [] {
    brenvix::logging::JSONOptions o;
    o.output = std::make_shared<Discard>();
    o.error_output = o.output;
    brenvix::logging::SetLogger(brenvix::logging::NewJSONLoggerWithOptions(o, {}));
    namespace svc = brenvix::service::tokenissuer;
    auto cfg = brenvix::servertools::NewServerConfig(20000);
    auto s = svc::NewService(
        cfg, {svc::WithTokenIssuerHandler(server::IssueTokenRoutes(std::make_shared<NoIssuer>()))});
    if (!s) __builtin_trap();
    static std::unique_ptr<svc::Service> keep = std::move(*s);
    return new http::ServeFunc(keep->Handler());
  }();
  return *chain;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static http::ServeFunc& chain = Chain();
  // The first byte picks the read size, as a slow or fast peer would.
  if (size == 0) return 0;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view input = brenvix::fuzz::AsText(data + 1, size - 1);

  http::RequestReader reader(64 * 1024, 16 * 1024);
  auto runtime = std::make_shared<InlineRuntime>();
  std::string buffered;
  std::size_t fed = 0;
  while (true) {
    std::size_t used = 0;
    http::RequestReader::Step st = reader.Feed(buffered, used);
    buffered.erase(0, used);
    if (st == http::RequestReader::Step::kRefuse) {
      int status = reader.refusal();
      if (status != 400 && status != 431 && status != 505) __builtin_trap();
      return 0;
    }
    if (st == http::RequestReader::Step::kReady) {
      std::shared_ptr<http::Request> req = reader.TakeRequest();
      req->remote_ip = "127.0.0.1";
      req->remote_addr = "127.0.0.1:1";
      auto ex = std::make_shared<http::Exchange>(req, Context::Background(), runtime);
      try {
        chain(*ex);
      } catch (...) {
        http::AnswerPanic(*ex, std::current_exception());
      }
      ex->Release();
      std::string out;
      http::WriteAnswerHead(ex->answer(), {.version = req->version, .date = "now"}, out);
      ex->Delivered({});
      if (!reader.keep_alive()) return 0;
      // As the server does: the next request reuses this one's room.
      ex.reset();
      reader.Recycle(std::move(req));
      reader.Reset();
      continue;
    }
    if (st == http::RequestReader::Step::kSendContinue) continue;
    if (fed == input.size()) return 0;
    std::size_t n = std::min(step, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
  }
}
