// What an exchange tells the callbacks waiting for its answer's fate.
#include "platform/http/exchange.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace brenvix::http {
namespace {

// No test here needs the server's runtime.
std::shared_ptr<Exchange> NewExchange(std::string path) {
  auto req = std::make_shared<Request>();
  req->path = std::move(path);
  return std::make_shared<Exchange>(req, Context::Background(), nullptr);
}

struct Seen {
  std::string name;
  // Compared only as an address. The tests destroy exchanges and then look at the records, so
  // nothing may be read through it.
  const Exchange* ex;  // may be gone: compared only
  // Copied while the callback runs, so it can still be checked once the exchange is gone.
  std::string path;
  Delivery d;
};

// The returned callback holds `seen` by reference and may run while an exchange is being
// destroyed, so the tests declare `seen` ahead of their exchanges.
Exchange::DeliveredFunc Record(std::vector<Seen>& seen, std::string name) {
  return [&seen, name](Exchange& e, const Delivery& d) {
    seen.push_back({name, &e, e.request().path, d});
  };
}

TEST(ExchangeDelivery, CallbacksRunOnceInOrderAndLateOnesAtOnce) {
  std::vector<Seen> seen;
  auto ex = NewExchange("/x");
  ex->OnDelivered(Record(seen, "a"));
  // Sits between the two recorders: "b" is still expected, so an exception may neither stop the
  // later callbacks nor leave Delivered.
  ex->OnDelivered([](Exchange&, const Delivery&) { throw std::runtime_error("boom"); });
  ex->OnDelivered(Record(seen, "b"));
  EXPECT_TRUE(seen.empty());
  ex->Delivered({.sent = false, .failure = "reset"});
  // A second outcome, which would read as sent. The loop below expects "reset" in every record, so
  // the first outcome stands, for the late callback too.
  ex->Delivered({});
  ex->OnDelivered(Record(seen, "late"));
  ASSERT_EQ(seen.size(), 3u);
  for (std::size_t i = 0; i < seen.size(); ++i) {
    SCOPED_TRACE(seen[i].name);
    EXPECT_EQ(seen[i].name, (std::vector<std::string>{"a", "b", "late"}[i]));
    EXPECT_EQ(seen[i].ex, ex.get());
    EXPECT_FALSE(seen[i].d.sent);
    EXPECT_EQ(seen[i].d.failure, "reset");
  }
}

TEST(ExchangeDelivery, AnswerNeverDeliveredIsReportedNotSent) {
  std::vector<Seen> seen;
  // The temporary is the only handle on the exchange, which therefore ends with this statement,
  // and its end has to report the missing answer.
  NewExchange("/x")->OnDelivered(Record(seen, "a"));
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].d.sent);
  EXPECT_FALSE(seen[0].d.failure.empty());
  seen.clear();
  auto delivered = NewExchange("/y");
  delivered->OnDelivered(Record(seen, "b"));
  delivered->Delivered({});
  // Destroying an exchange that was already told its outcome must not add a second record.
  delivered.reset();
  ASSERT_EQ(seen.size(), 1u) << "told once";
  EXPECT_TRUE(seen[0].d.sent);
}

// A twin's callbacks wait for the answer of the exchange it was forked
// from, also a twin's twin's, and get the twin they were registered on.
TEST(ExchangeDelivery, TwinsWaitForTheirOriginAndGetThemselves) {
  std::vector<Seen> seen;
  auto origin = NewExchange("/x");
  auto twin = origin->ForkRest();
  auto twin_of_twin = twin->ForkRest();
  origin->OnDelivered(Record(seen, "origin"));
  twin->OnDelivered(Record(seen, "twin"));
  twin_of_twin->OnDelivered(Record(seen, "twin of twin"));
  // Has no effect on the outcome: `seen` stays empty until the origin delivers, and the records
  // then say sent.
  twin->Delivered({.sent = false, .failure = "not the twin's to say"});
  // The twins' handles go before the origin delivers. Record still reads the path through the
  // exchange it is given, so the waiting callbacks need their twins alive until then.
  twin_of_twin.reset();
  twin.reset();
  EXPECT_TRUE(seen.empty());
  origin->Delivered({});
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].ex, origin.get());
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(seen[i].name, (std::vector<std::string>{"origin", "twin", "twin of twin"}[i]));
    EXPECT_TRUE(seen[i].d.sent);
    EXPECT_EQ(seen[i].path, "/x");
  }
  // No handle on the twins is left to compare with, so they are told apart by being neither the
  // origin nor each other.
  EXPECT_NE(seen[1].ex, origin.get());
  EXPECT_NE(seen[2].ex, seen[1].ex);

  seen.clear();
  auto gone = NewExchange("/y");
  auto orphan = gone->ForkRest();
  gone->OnDelivered(Record(seen, "gone"));
  orphan->OnDelivered(Record(seen, "orphan"));
  // The origin ends without an answer, which must reach the twin's callback as not sent, even
  // though the twin itself is still held here.
  gone.reset();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].ex, orphan.get());
  EXPECT_FALSE(seen[1].d.sent);
}

// Registrations racing the delivery: each callback runs exactly once.
TEST(ExchangeDelivery, RegistrationsRacingTheDeliveryRunOnce) {
  for (int round = 0; round < 200; ++round) {
    auto ex = NewExchange("/x");
    // Atomic because callbacks may run on the registering threads as well as on the one that
    // delivers.
    std::atomic<int> runs{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 10; ++i) ex->OnDelivered([&](Exchange&, const Delivery&) { ++runs; });
      });
    }
    ex->Delivered({});
    for (std::thread& t : threads) t.join();
    // Three threads with ten registrations each give 30. A lost callback would leave less, a
    // repeated one more.
    EXPECT_EQ(runs.load(), 30);
  }
}

}  // namespace
}  // namespace brenvix::http
