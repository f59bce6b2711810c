// What the fuzz targets of a request chain share: requests read from raw
// bytes by the server's own reader, in pieces whose sizes the input picks,
// each run through a handler chain to a written answer head, with no
// thread, timer or log output of their own.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "fuzz/common/fuzz_input.h"
#include "platform/http/exchange.h"
#include "platform/http/request_reader.h"
#include "platform/http/response_head.h"
#include "platform/logging/json_handler.h"

namespace brenvix::fuzz {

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

class DiscardOutput : public logging::Output {
 public:
  Status Write(std::string_view) const override { return {}; }
};

// The process logger writes nowhere: a fuzz run's speed is not spent on lines.
inline void DiscardLogs() {
  logging::JSONOptions o;
  o.output = std::make_shared<DiscardOutput>();
  o.error_output = o.output;
  logging::SetLogger(logging::NewJSONLoggerWithOptions(o, {}));
}

struct ChainChecks {
  // A request the reader refused, with the status it refuses with.
  std::function<void(int status)> refused;
  // Before and after the chain serves a request.
  std::function<void(const http::Request&)> before;
  std::function<void(const http::Request&, const http::BufferedWriter&)> answered;
};

// The first byte picks the read size, as a slow or fast peer would; the
// rest is the connection's bytes.
inline void FeedRequests(const std::uint8_t* data, std::size_t size, http::ServeFunc& chain,
                         const ChainChecks& checks = {}) {
  if (size == 0) return;
  const std::size_t step = 1 + data[0] % 64;
  std::string_view input = AsText(data + 1, size - 1);

  http::RequestReader reader(64 * 1024, 16 * 1024);
  auto runtime = std::make_shared<InlineRuntime>();
  std::string buffered;
  std::size_t fed = 0;
  while (true) {
    std::size_t used = 0;
    http::RequestReader::Step st = reader.Feed(buffered, used);
    buffered.erase(0, used);
    if (st == http::RequestReader::Step::kRefuse) {
      if (checks.refused) checks.refused(reader.refusal());
      return;
    }
    if (st == http::RequestReader::Step::kReady) {
      std::shared_ptr<http::Request> req = reader.TakeRequest();
      req->remote_ip = "127.0.0.1";
      req->remote_addr = "127.0.0.1:1";
      auto ex = std::make_shared<http::Exchange>(req, Context::Background(), runtime);
      if (checks.before) checks.before(*req);
      try {
        chain(*ex);
      } catch (...) {
        http::AnswerPanic(*ex, std::current_exception());
      }
      ex->Release();
      if (checks.answered) checks.answered(*req, ex->answer());
      std::string out;
      http::WriteAnswerHead(ex->answer(), {.version = req->version, .date = "now"}, out);
      ex->Delivered({});
      if (!reader.keep_alive()) return;
      // As the server does: the next request reuses this one's room.
      ex.reset();
      reader.Recycle(std::move(req));
      reader.Reset();
      continue;
    }
    if (st == http::RequestReader::Step::kSendContinue) continue;
    if (fed == input.size()) return;
    const std::size_t n = std::min(step, input.size() - fed);
    buffered.append(input.substr(fed, n));
    fed += n;
  }
}

}  // namespace brenvix::fuzz
