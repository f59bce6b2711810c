#include "platform/derp/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <thread>

namespace brenvix::derp::stun {
namespace {

std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

const std::string kRequest = Bytes({0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5,
                                    6, 7, 8, 9, 10, 11, 12});

TEST(Stun, BindingResponseIPv4Bytes) {
  auto tx = ParseBindingRequest(kRequest);
  ASSERT_TRUE(tx);
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in&>(ss);
  a.sin_family = AF_INET;
  a.sin_port = htons(32853);  // 0x8055
  inet_pton(AF_INET, "192.0.2.1", &a.sin_addr);
  // XOR-MAPPED-ADDRESS: port 0x8055 ^ 0x2112 = 0xA147; 192.0.2.1 ^ 0x2112A442 = 0xE112A643.
  const std::string want = Bytes({0x01, 0x01, 0x00, 0x0C, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5,
                                  6, 7, 8, 9, 10, 11, 12, 0x00, 0x20, 0x00, 0x08, 0x00, 0x01,
                                  0xA1, 0x47, 0xE1, 0x12, 0xA6, 0x43});
  EXPECT_EQ(BindingResponse(*tx, ss), want);
}

TEST(Stun, BindingResponseIPv6Bytes) {
  TxID tx{};
  sockaddr_storage ss{};
  auto& a = reinterpret_cast<sockaddr_in6&>(ss);
  a.sin6_family = AF_INET6;
  a.sin6_port = htons(1);
  inet_pton(AF_INET6, "::1", &a.sin6_addr);
  const std::string r = BindingResponse(tx, ss);
  ASSERT_EQ(r.size(), 20u + 4u + 20u);
  EXPECT_EQ(r.substr(24, 4), Bytes({0x00, 0x02, 0x21, 0x13}));
  // Address XOR cookie||txid: the cookie bytes, zeros, and 1 at the end.
  EXPECT_EQ(r.substr(28), Bytes({0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Stun, RejectsOtherPackets) {
  std::string wrong_type = kRequest;
  wrong_type[1] = 0x02;
  std::string no_cookie = kRequest;
  no_cookie[4] = 0;
  std::string bad_len = kRequest;
  bad_len[3] = 4;
  for (const std::string& p : {wrong_type, no_cookie, bad_len, kRequest.substr(0, 19),
                               Bytes({0xC0}) + kRequest.substr(1)}) {
    EXPECT_FALSE(ParseBindingRequest(p));
  }
}

TEST(Stun, ServerAnswersOverLoopback) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  Server srv(ctx);
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  std::thread t([&] { EXPECT_TRUE(srv.Serve()); });
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.Port());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::sendto(fd, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(fd, kRequest.data(), kRequest.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[128];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_EQ(n, 32);
  EXPECT_EQ(std::string(buf, 2), Bytes({0x01, 0x01}));
  EXPECT_EQ(std::string(buf + 8, 12), kRequest.substr(8, 12));
  ::close(fd);
  cancel();
  t.join();
}

TEST(Stun, ListenFailsOnBusyPort) {
  Server a(Context::Background()), b(Context::Background());
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  EXPECT_FALSE(b.Listen("127.0.0.1:" + std::to_string(a.Port())));
}

}  // namespace
}  // namespace brenvix::derp::stun
