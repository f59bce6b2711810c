// What a primitive that can wait learns from CheckBlocking. The primitives
// themselves, and the rewind of the inline road that covers them, are
// tested together in token-issuer/tokenissuer/inline_road_test.cpp.
#include "platform/core/blocking.h"

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace brenvix {
namespace {

struct Reports {
  std::mutex mu;
  std::vector<std::string> primitives;
};
// Static because Record is installed as a plain function pointer and can carry no state of its
// own.
Reports& Seen() {
  static Reports r;
  return r;
}
void Record(std::string_view primitive) {
  std::lock_guard lock(Seen().mu);
  Seen().primitives.emplace_back(primitive);
}
// Returns a copy taken under the lock, so a test can compare it without holding the mutex.
std::vector<std::string> Reported() {
  std::lock_guard lock(Seen().mu);
  return Seen().primitives;
}

// Reports recorded, and no abort, while it lives.
class ReleaseBehaviour {
 public:
  // Clearing empties only this test's record. The set of primitives already reported in
  // blocking.cpp lives on, so each test that expects a report needs a name not used before in the
  // process.
  ReleaseBehaviour() : aborted_(SetAbortOnBlockingCall(false)) {
    SetBlockingReporter(&Record);
    std::lock_guard lock(Seen().mu);
    Seen().primitives.clear();
  }
  ~ReleaseBehaviour() {
    SetBlockingReporter(nullptr);
    SetAbortOnBlockingCall(aborted_);
  }

 private:
  bool aborted_;
};

TEST(CheckBlocking, TheScopeRefusesAndTheIoThreadAloneIsReported) {
  ReleaseBehaviour release;
  struct Case {
    const char* name;
    bool scope, io_thread, would_block, reported;
  };
  const Case cases[] = {
      {"plain thread", false, false, false, false},
      {"inside a scope", true, false, true, false},
      {"I/O thread inside a scope (the inline road)", true, true, true, false},
      {"I/O thread outside any scope (a bug)", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new thread starts with both flags false, so no case inherits marks from another. Joining
    // at once keeps the captured locals alive and the cases in order.
    std::thread([&] {
      // Optionals let a case leave out either object, while the ones it has last until the end of
      // the thread's function, past the checks.
      std::optional<IoThreadMark> mark;
      if (c.io_thread) mark.emplace();
      std::optional<NoBlockingScope> scope;
      if (c.scope) scope.emplace();
      EXPECT_EQ(OnIoThread(), c.io_thread);
      EXPECT_EQ(BlockingAllowed(), !c.scope);
      const std::string primitive = std::string("test::") + c.name;
      Status st = CheckBlocking(primitive);
      EXPECT_EQ(!st, c.would_block);
      if (!st) {
        EXPECT_TRUE(st.error().SameAs(ErrWouldBlock()));
      }
      // Only the last case reports, so the record is still empty for the three before it and needs
      // no clearing between cases.
      EXPECT_EQ(Reported(),
                c.reported ? std::vector<std::string>{primitive} : std::vector<std::string>{});
    }).join();
  }
}

TEST(CheckBlocking, ScopesAndMarksNestAndEnd) {
  {
    NoBlockingScope outer;
    {
      NoBlockingScope inner;
      EXPECT_FALSE(BlockingAllowed());
    }
    // The inner scope put back the true it had saved, not false, so the outer one still holds.
    EXPECT_FALSE(BlockingAllowed());
    IoThreadMark mark;
    EXPECT_TRUE(OnIoThread());
  }
  EXPECT_TRUE(BlockingAllowed());
  EXPECT_FALSE(OnIoThread());
  EXPECT_TRUE(CheckBlocking("test::after every scope").has_value());
}

// Outside sanitized builds the bug is one report per primitive, and the
// wait goes on.
TEST(CheckBlocking, ReleaseBuildsReportEachPrimitiveOnceAndLetItWait) {
  ReleaseBehaviour release;
  IoThreadMark mark;
  // All three calls succeed, but only the first adds an entry; the second and third find the name
  // already in the set.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(CheckBlocking("test::Acquire").has_value());
  EXPECT_TRUE(CheckBlocking("test::Do").has_value());
  EXPECT_EQ(Reported(), (std::vector<std::string>{"test::Acquire", "test::Do"}));

  // Without a reporter the one report goes to standard error.
  SetBlockingReporter(nullptr);
  ::testing::internal::CaptureStderr();
  // A name not used above, since one already reported would print nothing. Two calls then leave
  // exactly one line.
  EXPECT_TRUE(CheckBlocking("test::Sleep").has_value());
  EXPECT_TRUE(CheckBlocking("test::Sleep").has_value());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "blocking call on an I/O thread: test::Sleep\n");
}

TEST(CheckBlocking, SanitizedBuildsAbortNamingThePrimitive) {
  // Reads the switch at run time; ReleaseBehaviour restores it on destruction, so the tests above
  // do not change the answer.
  if (!AbortsOnBlockingCall()) GTEST_SKIP() << "only a BRX_SANITIZE build aborts";
  // In this style the child process runs the test binary afresh up to the death statement instead
  // of carrying on from a bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        IoThreadMark mark;
        (void)CheckBlocking("test::Wait");
      },
      "blocking call on an I/O thread: test::Wait");
}

}  // namespace
}  // namespace brenvix
