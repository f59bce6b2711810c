/*
 * Checks the runtime gauges from both ends. The first test scripts the samples and drives
 * RuntimeMetrics on a fake clock, then compares the exact datagrams that reach a fake agent over
 * loopback UDP. The second calls the real ReadRuntimeSample twice, changes the process by known
 * amounts in between, and checks the differences.
 */
#include "tel/runtime_metrics.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <latch>
#include <thread>

#include "tel/testing/fake_agent.h"

namespace brenvix::tel {
namespace {

using testing::FakeAgent;

std::unique_ptr<StatsdClient> ClientTo(const FakeAgent& agent) {
  auto c = StatsdClient::New({.addr = agent.StatsdAddr(), .tags = {"service:s", "env:e"}});
  EXPECT_TRUE(c) << c.error().Message();
  return std::move(*c);
}

// Only the cumulative counters and the thread count vary. The rest are fixed, so they must come
// out the same in each report: 1 << 20 bytes of RSS is sent as 1048576.
RuntimeSample Sample(double user, double sys, std::int64_t vcs, std::int64_t ivcs,
                     std::int64_t threads) {
  return RuntimeSample{.cpu_user_seconds = user,
                       .cpu_system_seconds = sys,
                       .voluntary_switches = vcs,
                       .involuntary_switches = ivcs,
                       .rss_bytes = 1 << 20,
                       .heap_used_bytes = 5000,
                       .heap_total_bytes = 8000,
                       .threads = threads,
                       .open_fds = 40,
                       .uptime_seconds = 12.5};
}

TEST(RuntimeMetricsTest, GaugesOfEachIntervalInTheDogStatsDFormat) {
  FakeAgent agent;
  FakeClock clock;
  // The sample at construction, then one per tick; the third tick's sample
  // fails, so the fourth report spans two intervals.
  std::deque<Result<RuntimeSample>> samples = {
      Sample(1.0, 0.5, 10, 2, 8), Sample(3.5, 1.5, 30, 7, 12), Sample(4.0, 1.5, 31, 7, 12),
      Failf("no /proc"), Sample(6.0, 2.5, 41, 8, 9)};
  // Each call takes the next scripted sample. The constructor uses up the first as its baseline,
  // which leaves four for the ticks.
  RuntimeMetrics metrics(clock, ClientTo(agent), std::chrono::seconds(10), [&] {
    Result<RuntimeSample> s = samples.front();
    samples.pop_front();
    return s;
  });
  const std::string tags = "|g|#service:s,env:e";
  // The percentage is CPU time over wall time: (2.5 + 1) s in 10 s gives 35, while the last
  // report's (2 + 1) s over 20 s gives 15.
  auto report = [&](std::string user, std::string sys, std::string percent, std::string vcs,
                    std::string ivcs, std::string threads) {
    return std::vector<std::string>{
        "runtime.cpp.cpu.time.user:" + user + tags,
        "runtime.cpp.cpu.time.sys:" + sys + tags,
        "runtime.cpp.cpu.percent:" + percent + tags,
        "runtime.cpp.cpu.ctx_switch.voluntary:" + vcs + tags,
        "runtime.cpp.cpu.ctx_switch.involuntary:" + ivcs + tags,
        "runtime.cpp.mem.rss:1048576" + tags,
        "runtime.cpp.mem.heap_used:5000" + tags,
        "runtime.cpp.mem.heap_total:8000" + tags,
        "runtime.cpp.thread_count:" + threads + tags,
        "runtime.cpp.fd.open:40" + tags,
        "runtime.cpp.process.uptime:12.5" + tags,
    };
  };
  std::vector<std::string> want;
  for (const auto& r :
       {report("2.5", "1", "35", "20", "5", "12"), report("0.5", "0", "5", "1", "0", "12"),
        report("2", "1", "15", "10", "1", "9")}) {
    clock.Advance(std::chrono::seconds(10));
    // One sample is left only after the third round's tick has taken the failure, so just that
    // round advances twice.
    if (samples.size() == 1) clock.Advance(std::chrono::seconds(10));  // the failing tick
    want.insert(want.end(), r.begin(), r.end());
    // Compares everything received so far, so a line sent by the failing tick would show up here
    // as a mismatch.
    EXPECT_EQ(agent.StatsdLines(want.size(), std::chrono::minutes(1)), want);
  }
  EXPECT_EQ(RuntimeMetrics::Names().size(), 11u);

  metrics.Stop();
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(RuntimeSampleTest, ReadsThisProcess) {
  auto before = ReadRuntimeSample();
  ASSERT_TRUE(before) << before.error().Message();
  EXPECT_GT(before->threads, 0);
  EXPECT_GT(before->rss_bytes, 0);
  EXPECT_GT(before->uptime_seconds, 0);

  // One more thread, three more descriptors and 64 MiB more in use.
  std::latch release(1);
  // Blocked on the latch, so the thread is still alive when the second sample is taken.
  std::thread waiter([&] { release.wait(); });
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const int third = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(third, 0);
  constexpr std::size_t kBig = 64 << 20;
  auto big = std::make_unique<char[]>(kBig);
  // RSS counts only pages that have been touched, so the whole block is written.
  std::memset(big.get(), 1, kBig);

  auto after = ReadRuntimeSample();
  // Joined before the next assertion can return, since destroying a joinable thread ends the
  // process.
  release.count_down();
  waiter.join();
  for (int fd : {fds[0], fds[1], third}) ::close(fd);
  ASSERT_TRUE(after) << after.error().Message();
  EXPECT_EQ(after->threads, before->threads + 1);
  EXPECT_EQ(after->open_fds, before->open_fds + 3);
  // A quarter is allowed for pages that leave memory meanwhile: at least 48 of the 64 MiB must
  // show.
  EXPECT_GE(after->rss_bytes - before->rss_bytes, static_cast<std::int64_t>(kBig * 3 / 4));
#if !defined(__SANITIZE_ADDRESS__)
  // Left out under AddressSanitizer, which puts its own allocator in place.
  EXPECT_GE(after->heap_used_bytes - before->heap_used_bytes, static_cast<std::int64_t>(kBig));
  EXPECT_GE(after->heap_total_bytes, after->heap_used_bytes);
#endif
  EXPECT_GE(after->cpu_user_seconds + after->cpu_system_seconds,
            before->cpu_user_seconds + before->cpu_system_seconds);
  // The process's own age, not the machine's.
  timespec boot{};
  ::clock_gettime(CLOCK_BOOTTIME, &boot);
  // A reading of the machine's uptime would land at or above boot.tv_sec and fail.
  EXPECT_LT(after->uptime_seconds, static_cast<double>(boot.tv_sec) - 0.5);
}

}  // namespace
}  // namespace brenvix::tel
