/*
 * Turns SIGHUP into calls of a reload function on an ordinary thread, because a signal handler may
 * do very little itself. The handler writes a byte to a non-blocking pipe; the thread polls the
 * other end, empties it and runs one reload for whatever had gathered. The end of the context uses
 * the same pipe, with a stop flag set first. Handler, pipe end and running flag are process-wide,
 * so a second Start fails until the first thread has cleaned up.
 */
#include "token-issuer/conjur/sighup.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>

#include "logattr/logattr.h"

namespace brenvix::conjur {
namespace {

// The write end of the running listener's pipe; -1 when none listens.
std::atomic<int> g_signal_fd{-1};
// Guards g_listening and the setup and teardown of the handler. The handler cannot take a lock,
// which is why it reads an atomic descriptor.
std::mutex g_listener_mu;
bool g_listening = false;

// The signal may land between a system call and its errno check, so errno is put back after the
// write.
void OnSIGHUP(int) {
  const int saved = errno;
  int fd = g_signal_fd.load();
  // The pipe is non-blocking and one byte deep in effect: a full pipe
  // already holds a pending reload.
  if (fd >= 0) (void)!write(fd, "h", 1);
  errno = saved;
}

}  // namespace

// Owned jointly by the listener and its thread; the last owner to go closes the pipe.
struct SIGHUPListener::State {
  int read_fd = -1;
  int write_fd = -1;
  std::atomic<bool> stop{false};
  Context ctx = Context::Background();
  struct sigaction previous {};
  std::thread thread;
  Context::Subscription on_done;

  ~State() {
    if (read_fd >= 0) close(read_fd);
    if (write_fd >= 0) close(write_fd);
  }
};

Result<std::unique_ptr<SIGHUPListener>> SIGHUPListener::Start(const Context& ctx,
                                                              std::function<void()> reload,
                                                              logging::Logger logger) {
  std::lock_guard lock(g_listener_mu);
  if (g_listening) return Failf("a SIGHUP listener is already running");
  auto st = std::make_shared<State>();
  int fds[2];
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    return Failf("cannot make the SIGHUP pipe: {}", std::strerror(errno));
  }
  st->read_fd = fds[0];
  st->write_fd = fds[1];
  st->ctx = ctx;

  // Published before the handler is installed, so the first signal already finds the pipe.
  g_signal_fd.store(st->write_fd);
  struct sigaction sa {};
  sa.sa_handler = OnSIGHUP;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  if (sigaction(SIGHUP, &sa, &st->previous) != 0) {
    g_signal_fd.store(-1);
    return Failf("cannot subscribe to SIGHUP: {}", std::strerror(errno));
  }
  g_listening = true;

  // The end of ctx wakes the thread through the same pipe.
  std::weak_ptr<State> weak = st;
  st->on_done = ctx.OnDone([weak] {
    if (auto s = weak.lock()) {
      // Set before the write: even if the pipe is full and the byte is lost, the waiting bytes
      // wake the thread and it sees the flag.
      s->stop.store(true);
      (void)!write(s->write_fd, "s", 1);
    }
  });

  st->thread = std::thread([s = st, reload = std::move(reload), logger] {
    char buf[64];
    while (true) {
      pollfd p{s->read_fd, POLLIN, 0};
      int n = poll(&p, 1, -1);
      // SA_RESTART does not restart poll, so an interrupted wait is simply repeated.
      if (n < 0 && errno == EINTR) continue;
      bool signalled = false;
      ssize_t got;
      // Reads until the pipe is empty; "hhh" gives one reload, not three.
      while ((got = read(s->read_fd, buf, sizeof(buf))) > 0) {
        for (ssize_t i = 0; i < got; ++i) signalled |= buf[i] == 'h';
      }
      // Checked before the reload, so a signal still pending when the context ends is dropped.
      if (s->stop.load()) {
        logger.Debug("context done, stopping SIGHUP listener");
        // Held over all three steps, so that a new Start cannot install its handler halfway and
        // have it undone here.
        std::lock_guard lock(g_listener_mu);
        g_signal_fd.store(-1);
        sigaction(SIGHUP, &s->previous, nullptr);
        g_listening = false;
        return;
      }
      if (!signalled) continue;
      logger.Info("received SIGHUP, reloading Conjur mimic config");
      // An exception leaving the thread would end the process; once logged, the thread goes on
      // listening.
      try {
        reload();
      } catch (const std::exception& e) {
        logger.Error("SIGHUP reload failed", {logattr::Error(Error(e.what()))});
      } catch (...) {
        logger.Error("SIGHUP reload failed");
      }
    }
  });
  return std::unique_ptr<SIGHUPListener>(new SIGHUPListener(std::move(st)));
}

SIGHUPListener::~SIGHUPListener() {
  if (!state_->thread.joinable()) return;
  // A listener whose context still runs keeps listening on its own.
  if (state_->ctx.Done()) {
    // Destroying a joinable std::thread terminates the process, so it is joined or detached. A
    // detached thread keeps State alive through its own pointer.
    state_->thread.join();
  } else {
    state_->thread.detach();
  }
}

}  // namespace brenvix::conjur
