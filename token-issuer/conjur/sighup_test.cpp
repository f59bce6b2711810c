// Reloading the mapping file on SIGHUP.
#include "token-issuer/conjur/sighup.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>

#include "platform/core/testing/eventually.h"
#include "token-issuer/conjur/service.h"
#include "token-issuer/conjur/testing_fakes.h"
#include "token-issuer/servertools/testing/capture_log.h"

namespace brenvix::conjur {
namespace {

using namespace std::chrono_literals;
using servertools::testing::CaptureLog;

// Holds the first reload open, sends three more signals meanwhile and expects two reloads in
// total.
TEST(SIGHUPListenerTest, SignalsDuringAReloadCauseOneMore) {
  CaptureLog log;
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  std::atomic<int> reloads{0};
  std::atomic<bool> in_first{false};
  std::atomic<bool> release{false};
  auto listener = SIGHUPListener::Start(
      ctx,
      [&] {
        // Only the first call blocks, until `release` is set; later ones return at once.
        if (reloads.fetch_add(1) == 0) {
          in_first = true;
          while (!release) std::this_thread::sleep_for(1ms);
        }
      },
      log.Logger());
  ASSERT_TRUE(listener) << listener.error().Message();
  EXPECT_FALSE(SIGHUPListener::Start(
      ctx, [] {}, log.Logger()))
      << "one listener at a time";

  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  // The later signals must arrive while the reload is running, not before the thread has picked up
  // the first one.
  ASSERT_TRUE(Eventually([&] { return in_first.load(); }));
  for (int i = 0; i < 3; ++i) ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  // Gives the signals time to reach the handler before the first reload may end.
  std::this_thread::sleep_for(50ms);
  release = true;
  ASSERT_TRUE(Eventually([&] { return reloads.load() == 2; }));
  // Leaves room for an unwanted third reload to show up before the count is checked again.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(reloads.load(), 2);
  EXPECT_EQ(log.WithMessage("received SIGHUP, reloading Conjur mimic config").size(), 2u);

  cancel();
  EXPECT_EQ(log.WaitFor("context done, stopping SIGHUP listener").size(), 1u);
  // The message above is logged before the thread gives up its place. The context has ended, so
  // this reset joins the thread, and only then is the next Start sure to succeed.
  listener->reset();
  // The subscription is gone: a new listener may start.
  CancelFunc cancel2;
  auto again = SIGHUPListener::Start(
      Context::Background().WithCancel(&cancel2), [] {}, log.Logger());
  EXPECT_TRUE(again);
  // With its context ended, the second listener is joined at the end of the test and leaves the
  // place free for the next one.
  cancel2();
}

// A loader over a one-line file: the line is the one variable id the
// mapper knows; a file starting with "broken" does not load.
std::expected<std::shared_ptr<const ConjurMapper>, MapperLoadFailure> LoadOneLine(
    const std::string& path, const MapperLoadOptions&) {
  std::ifstream in(path);
  std::string line;
  // An empty file fails to load too, since there is no line to read.
  if (!in || !std::getline(in, line)) {
    return std::unexpected(
        MapperLoadFailure{MapperLoadFailure::Step::kLoad, Error::New("cannot read {}", path)});
  }
  if (line.starts_with("broken")) {
    return std::unexpected(
        MapperLoadFailure{MapperLoadFailure::Step::kLoad,
                          Error::New("{}:1,1-7: Argument or block definition required", path)});
  }
  auto m = std::make_shared<testing::FakeMapper>();
  m->secrets[line] = testing::StaticTarget("the-secret");
  return m;
}

TEST(SIGHUPReloadTest, ANewMappingTakesEffectAndABrokenFileKeepsTheOld) {
  CaptureLog log;
  // The process id keeps parallel test runs from sharing a file.
  const std::string path =
      ::testing::TempDir() + std::to_string(::getpid()) + "-conjur-mapping-sighup.hcl";
  // The temporary stream closes at the end of the statement, so the content is written out before
  // a signal is sent.
  auto write = [&](std::string_view content) { std::ofstream(path, std::ios::trunc) << content; };
  write("first/id\n");
  testing::FakeFetchers fetchers;
  fetchers.values = {{"the-secret", "value"}};
  auto initial = LoadOneLine(path, {});
  ASSERT_TRUE(initial);
  auto s = NewService(Context::Background(), fetchers.Get(), *initial,
                      {WithLogger(log.Logger()), WithMapperLoader(LoadOneLine)});
  ASSERT_TRUE(s);
  // Gives the HTTP status, or 0 for a plain error: 200 means the current mapper knows the id, 422
  // that it does not.
  auto status = [&](std::string id) {
    auto got = (*s)->GetSecret(testing::WithToken("t"), {"a", "variable", id, {}});
    return got ? (*got)->VisitGetSecretResponse().status : 0;
  };

  CancelFunc cancel;
  // The callback runs on the listener's thread and uses `s` and `path` by reference. Both are
  // declared earlier, so they outlive the listener.
  auto listener = SIGHUPListener::Start(
      Context::Background().WithCancel(&cancel), [&] { (*s)->ReloadMimicConfig(path); },
      log.Logger());
  ASSERT_TRUE(listener) << listener.error().Message();

  write("second/id\n");
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  // The reload runs on another thread, so the test waits for its message before it looks at the
  // result.
  ASSERT_EQ(log.WaitFor("SIGHUP: mimic config reloaded successfully").size(), 1u);
  EXPECT_EQ(status("second/id"), 200);
  EXPECT_EQ(status("first/id"), 422);

  // The signal is received as before, but this load fails, and the id of the second file must go
  // on working.
  write("broken {\n");
  ASSERT_EQ(kill(getpid(), SIGHUP), 0);
  auto failed = log.WaitFor("SIGHUP: failed to load mimic config");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].level, logging::Level::kError);
  EXPECT_NE(failed[0].Text("error").value_or("").find("Argument or block definition required"),
            std::string::npos);
  EXPECT_EQ(status("second/id"), 200) << "the previous rules stay in force";

  // Ends the listener before the file is removed, so no reload can run on a missing file.
  cancel();
  log.WaitFor("context done, stopping SIGHUP listener");
  std::remove(path.c_str());
}

}  // namespace
}  // namespace brenvix::conjur
