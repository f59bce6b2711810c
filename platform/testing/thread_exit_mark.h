// Test support: stands for per-thread library state (such as OpenSSL's). Its
// destructor runs only as the thread that made it exits, and takes a while,
// so a test can tell "the owner joined its thread" from "the thread's task
// ended but the thread may still be winding down".
#pragma once

#include <atomic>
#include <chrono>
#include <thread>

namespace brenvix::testsupport {

// Use as `thread_local ThreadExitMark mark; mark.exited = &flag;`.
struct ThreadExitMark {
  std::atomic<bool>* exited = nullptr;
  ~ThreadExitMark() {
    if (!exited) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    exited->store(true);
  }
};

}  // namespace brenvix::testsupport
