// The process's TCP/IP stack for tunnel traffic (lwIP). Its state is
// process-wide, so every node shares one stack, run on one thread of its
// own: every call into it happens on that thread, through Post.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace brenvix::overlay {

class NetStack {
 public:
  // The running stack; its thread lives while any holder does.
  static std::shared_ptr<NetStack> Acquire();
  ~NetStack();
  NetStack(const NetStack&) = delete;
  NetStack& operator=(const NetStack&) = delete;

  // Runs `fn` on the stack thread.
  void Post(std::function<void()> fn);
  // Runs `fn` on the stack thread and waits for it.
  void Run(std::function<void()> fn);
  bool OnStackThread() const { return std::this_thread::get_id() == thread_.get_id(); }

 private:
  NetStack();
  void Loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::function<void()>> tasks_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace brenvix::overlay
