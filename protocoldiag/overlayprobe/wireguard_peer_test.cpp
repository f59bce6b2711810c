// A stock WireGuard peer (wireguard-go on a TUN device, configured with
// wg) reaches the probe node's port 7 through the service's own relay: the
// kernel's TCP sends a beacon line and reads the answer. A replayed data
// packet and a wrong pre-shared key are refused and logged; under a flood
// of initiations the node asks the peer for a cookie, and the peer gets
// through with it.
//
// The test runs in a network namespace of its own, which ends with the
// process; it needs root, /dev/net/tun, wireguard-go, wg and ip. Where they
// are missing it skips, except under CI=true, where it fails.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "platform/core/base64.h"
#include "platform/core/testing/eventually.h"
#include "platform/overlay/cookie.h"
#include "platform/overlay/testing/forged_initiation.h"
#include "platform/overlay/testing/udp_bridge.h"
#include "protocoldiag/overlayprobe/overlayprobe.h"
#include "protocoldiag/testing/beacon_maker.h"
#include "protocoldiag/testing/relay_service.h"
#include "token-issuer/servertools/testing/capture_log.h"

namespace brenvix::protocoldiag::overlayprobe {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool OnCI() {
  const char* ci = std::getenv("CI");
  return ci && std::string_view(ci) == "true";
}

#define SKIP_OR_FAIL(why)                                       \
  do {                                                          \
    if (OnCI()) FAIL() << (why) << " (required under CI=true)"; \
    GTEST_SKIP() << (why);                                      \
  } while (0)

// Runs a command to its end; its output on failure.
std::string RunCommand(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe(out) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::close(out[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  ::close(out[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return "";
  return fmt::format("{} failed: {}", argv[0], text.empty() ? "exit status" : text);
}

bool OnPath(const char* name) {
  return RunCommand({"sh", "-c", std::string("command -v ") + name}) == "";
}

std::size_t Threads() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) n += e->d_name[0] != '.';
    ::closedir(d);
  }
  return n;
}

// wireguard-go in the foreground, stopped (and its socket removed) however
// the test ends; it also dies with this process.
class WireGuardGo {
 public:
  WireGuardGo(std::string ifname, fs::path log) : ifname_(std::move(ifname)), log_(std::move(log)) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      const int fd = ::open(log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::setenv("WG_PROCESS_FOREGROUND", "1", 1);
      ::setenv("LOG_LEVEL", "verbose", 1);
      ::execlp("wireguard-go", "wireguard-go", "-f", ifname_.c_str(), nullptr);
      ::_exit(127);
    }
  }
  ~WireGuardGo() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      for (int i = 0; i < 200 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(10ms);
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    std::error_code ec;
    fs::remove(Socket(), ec);
  }
  fs::path Socket() const { return "/var/run/wireguard/" + ifname_ + ".sock"; }
  // Until its control socket is there; false as soon as it has exited.
  bool WaitReady() {
    bool exited = false;
    const bool ready = brenvix::Eventually([&] {
      int status;
      if (fs::exists(Socket())) return true;
      exited = ::waitpid(pid_, &status, WNOHANG) == pid_;
      return exited;
    });
    if (exited) pid_ = -1;
    return ready && !exited;
  }
  std::string Log() const {
    std::ifstream f(log_);
    return {std::istreambuf_iterator<char>(f), {}};
  }

 private:
  std::string ifname_;
  fs::path log_;
  pid_t pid_ = -1;
};

// One line to `ip`:7 over the kernel's TCP, and what comes back; empty
// when the connection does not come up within `timeout`.
std::string Exchange(const std::string& ip, const std::string& line, Duration timeout) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const auto tv_us = std::chrono::duration_cast<std::chrono::microseconds>(timeout).count();
  timeval tv{static_cast<time_t>(tv_us / 1000000), static_cast<suseconds_t>(tv_us % 1000000)};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(7);
  ::inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, line.data(), line.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(line.size())) {
    char buf[256];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) out.append(buf, n);
  }
  ::close(fd);
  return out;
}

std::string Base64(const derp::KeyBytes& k) {
  return base64::Encode(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()),
                        base64::kStd);
}

bool WaitLogged(const servertools::testing::CaptureLog& log, std::string_view part) {
  for (int i = 0; i < 300; ++i) {
    for (const auto& r : log.Records())
      if (r.message.find(part) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// Initiations that carry a valid mac1 and nothing else, sent through the
// relay from a key of its own every two milliseconds until stopped; the
// answers are read and dropped.
class Flood {
 public:
  Flood(std::string relay_url, overlay::NodePublic node) {
    auto c = derp::Client::NewClient(
        derp::NodePrivate::Generate(), std::move(relay_url), [](std::string_view) {}, nullptr);
    if (!c || !(*c)->Connect()) return;
    client_ = *c;
    thread_ = std::thread([this, node] {
      overlay::wg::Key to;
      std::copy(node.bytes().begin(), node.bytes().end(), to.begin());
      while (!stop_) {
        const std::string msg = overlay::testing::ForgedInitiation(to, SystemClock().Now());
        const bool sent = static_cast<bool>(client_->Send(node, msg));
        {
          std::lock_guard lock(mu_);
          if (sent) ++sent_;
          ended_ = !sent;
        }
        sent_cv_.notify_all();
        if (!sent) break;
        std::this_thread::sleep_for(2ms);
      }
    });
    reader_ = std::thread([this] {
      while (!stop_ && client_->Recv()) {
      }
    });
  }
  ~Flood() { Stop(); }
  std::uint64_t sent() const { return sent_; }
  // Waits until `n` initiations have gone out (false if the flood ended first).
  bool WaitSent(std::uint64_t n) {
    std::unique_lock lock(mu_);
    if (!client_) return false;
    sent_cv_.wait(lock, [&] { return sent_ >= n || ended_; });
    return sent_ >= n;
  }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (client_) (void)client_->Close();
    if (reader_.joinable()) reader_.join();
    client_.reset();
  }

 private:
  std::shared_ptr<derp::Client> client_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::condition_variable sent_cv_;
  bool ended_ = false;  // a send failed: the flood is over
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_, reader_;
};

TEST(WireGuardPeer, ReachesPort7ThroughTheServicesRelay) {
  if (::geteuid() != 0) SKIP_OR_FAIL("needs root for a network namespace and a TUN device");
  if (!fs::exists("/dev/net/tun")) SKIP_OR_FAIL("/dev/net/tun is missing");
  for (const char* tool : {"wireguard-go", "wg", "ip"}) {
    if (!OnPath(tool)) SKIP_OR_FAIL(std::string(tool) + " is not installed (scripts/setup)");
  }
  // Every thread started later joins the namespace; none may run yet.
  ASSERT_EQ(Threads(), 1u);
  if (::unshare(CLONE_NEWNET) != 0) SKIP_OR_FAIL("cannot make a network namespace");
  ASSERT_EQ(RunCommand({"ip", "link", "set", "lo", "up"}), "");

  testing::CapturedProcessLog log;
  testing::RelayService service;
  ASSERT_TRUE(service.ready());

  auto keys = BeaconKeys::NewBeaconKeys({{"k1", testing::Key32('b')}});
  ASSERT_TRUE(keys);
  auto diag = protocoldiag::Server::NewServer(std::make_shared<BeaconKeys>(*keys), nullptr);
  ASSERT_TRUE(diag);
  const NodePrivate node_key = NodePrivate::Generate();
  derp::KeyBytes psk_bytes;
  psk_bytes.fill(0x5a);
  auto probe = Server::StartServer(*diag, (*diag)->Logger(),
                                   fmt::format("http://127.0.0.1:{}", service.port()), node_key,
                                   PresharedKey(psk_bytes), false);
  ASSERT_TRUE(probe) << probe.error().Message();
  const overlay::NodePublic node_pub = node_key.Public();
  const std::string node_ip = (*probe)->node().OverlayAddress();

  // The peer's key is also its bridge's key at the relay.
  const derp::NodePrivate peer_key = derp::NodePrivate::Generate();
  auto bridge = overlay::testing::UDPBridge::Start(
      peer_key, fmt::format("http://127.0.0.1:{}/derp", service.port()), node_pub);
  ASSERT_TRUE(bridge) << bridge.error().Message();
  ASSERT_TRUE(service.WaitForClients(2));

  char tmpl[] = "/tmp/wgpeer-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const fs::path dir = tmpl;
  struct RemoveDir {
    fs::path p;
    ~RemoveDir() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } remove_dir{dir};
  auto write = [&](const char* name, const std::string& text) {
    std::ofstream(dir / name) << text << "\n";
    return (dir / name).string();
  };
  const std::string key_file = write("peer.key", Base64(peer_key.bytes()));
  const std::string psk_file = write("psk", Base64(psk_bytes));
  derp::KeyBytes wrong = psk_bytes;
  wrong[0] ^= 1;
  const std::string wrong_file = write("wrong.psk", Base64(wrong));

  const std::string ifname = fmt::format("wgp{}", ::getpid() % 100000);
  WireGuardGo wg(ifname, dir / "wireguard-go.log");
  ASSERT_TRUE(wg.WaitReady()) << wg.Log();
  // An address of the peer's own, beside the node's.
  std::uint32_t node_addr = 0;
  ::inet_pton(AF_INET, node_ip.c_str(), &node_addr);
  in_addr peer_addr{node_addr ^ htonl(1)};
  const std::string peer_ip = ::inet_ntoa(peer_addr);
  const std::string endpoint = fmt::format("127.0.0.1:{}", (*bridge)->port());
  auto set_peer = [&](const std::string& psk) {
    return RunCommand({"wg", "set", ifname, "private-key", key_file, "peer",
                       Base64(node_pub.bytes()), "preshared-key", psk, "endpoint", endpoint,
                       "allowed-ips", node_ip + "/32"});
  };
  ASSERT_EQ(set_peer(psk_file), "");
  ASSERT_EQ(RunCommand({"ip", "addr", "add", peer_ip + "/32", "dev", ifname}), "");
  ASSERT_EQ(RunCommand({"ip", "link", "set", ifname, "up"}), "");
  ASSERT_EQ(RunCommand({"ip", "route", "add", node_ip + "/32", "dev", ifname}), "");

  const std::string beacon = testing::MakeBeacon(
      testing::Key32('b'),
      R"({"kid":"k1","rid":"wg-run","at":"probe-agent","aid":"agent-wg","exp":"2999-01-01T00:00:00Z"})");
  EXPECT_EQ(Exchange(node_ip, "PD1 " + beacon + " wg-probe e1\n", 20s), "PD1 OK true e1\n")
      << wg.Log();
  auto arrived = log.WaitFor("protocoldiag arrival");
  ASSERT_EQ(arrived.size(), 1u);
  EXPECT_EQ(arrived[0].Text("protocol"), "overlay");
  EXPECT_EQ(arrived[0].Text("probe"), "wg-probe");
  EXPECT_EQ(arrived[0].Text("runId"), "wg-run");
  EXPECT_TRUE(WaitLogged(
      log, "session with " + derp::NodePublic(peer_key.Public()).String() + " confirmed"));
  EXPECT_NE(wg.Log().find("Received handshake response"), std::string::npos);

  // A data packet the peer sent, sent again, is refused and logged.
  std::string data;
  for (const auto& d : (*bridge)->FromPeer())
    if (d.size() > 32 && d[0] == 4) data = d;
  ASSERT_FALSE(data.empty());
  ASSERT_TRUE((*bridge)->Resend(data));
  EXPECT_TRUE(WaitLogged(log, "overlay: replayed packet from " +
                                  derp::NodePublic(peer_key.Public()).String() + " dropped"));
  EXPECT_GE((*probe)->node().Stats().tunnel.replayed, 1u);

  // While another relay client floods the node with initiations (a valid
  // mac1 is all anyone needs), the node answers the peer's fresh handshake
  // with a cookie; the stock peer's next try carries it and is taken.
  ASSERT_EQ(RunCommand({"wg", "set", ifname, "peer", Base64(node_pub.bytes()), "remove"}), "");
  ASSERT_EQ(set_peer(psk_file), "");
  Flood flood(fmt::format("http://127.0.0.1:{}/derp", service.port()), node_pub);
  auto cookies = [&] { return (*probe)->node().Stats().tunnel.cookie_replies; };
  EXPECT_TRUE(brenvix::Eventually([&] { return cookies() != 0; }));
  ASSERT_GT(cookies(), 0u) << "the flood never put the node under load";
  const std::uint64_t handshakes = (*probe)->node().Stats().tunnel.handshakes;
  EXPECT_EQ(Exchange(node_ip, "PD1 " + beacon + " wg-probe e3\n", 30s), "PD1 OK true e3\n")
      << wg.Log();
  EXPECT_GT((*probe)->node().Stats().tunnel.handshakes, handshakes);
  EXPECT_NE(wg.Log().find("Receiving cookie response"), std::string::npos) << wg.Log();
  // Only the first burst of the flood reached the key exchange (and failed
  // there); the rest were asked for a cookie.
  EXPECT_TRUE(flood.WaitSent(1001));
  flood.Stop();
  EXPECT_LE((*probe)->node().Stats().tunnel.bad_handshake,
            2 * static_cast<std::uint64_t>(overlay::wg::DeviceOptions{}.under_load_rate));

  // The same peer afresh with another pre-shared key: the node answers its
  // handshake, the peer cannot use the answer, and no session comes up.
  ASSERT_EQ(RunCommand({"wg", "set", ifname, "peer", Base64(node_pub.bytes()), "remove"}), "");
  ASSERT_EQ(set_peer(wrong_file), "");
  EXPECT_EQ(Exchange(node_ip, "PD1 " + beacon + " wg-probe e2\n", 7s), "");
  EXPECT_TRUE(WaitLogged(log, "not confirmed by the peer: pre-shared key mismatch"));
  EXPECT_GE((*probe)->node().Stats().tunnel.unconfirmed, 1u);
  EXPECT_NE(wg.Log().find("Received invalid response message"), std::string::npos) << wg.Log();
  EXPECT_EQ(log.WithMessage("protocoldiag arrival").size(), 1u);
  (*probe)->Close(1s);
}

}  // namespace
}  // namespace brenvix::protocoldiag::overlayprobe
