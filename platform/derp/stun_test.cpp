/*
 * Checks the parser, the response builder and the running server against packets spelled out byte
 * by byte. One well-formed request is the base: the parser cases alter it or rebuild it with a
 * fresh checksum, so that each reaches the check it is meant for. The response tests compare exact
 * bytes for both address families, and the last two tests use real loopback sockets with ports
 * chosen by the kernel.
 */
#include "platform/derp/stun.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <optional>
#include <thread>
#include <vector>

namespace brenvix::derp::stun {
namespace {

// Appending byte by byte keeps embedded zeros, at which a string built from a plain literal would
// stop.
std::string Bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// The overlay's clients' Binding request: header (length 20), SOFTWARE
// "tailnode", FINGERPRINT (the CRC computed with Python's zlib).
const std::string kHeader =
    Bytes({0x00, 0x01, 0x00, 0x14, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});
// Type, length 8 and value make 12 bytes; with the 8 of the FINGERPRINT that gives the 20 (0x14)
// in the header.
const std::string kSoftware = Bytes({0x80, 0x22, 0x00, 0x08}) + "tailnode";
const std::string kRequest =
    kHeader + kSoftware + Bytes({0x80, 0x28, 0x00, 0x04, 0xB3, 0x2C, 0x37, 0x0F});

// `body` after the header, closed by a valid FINGERPRINT over both.
std::string Fingerprinted(const std::string& body, const std::string& header = kHeader) {
  // The header's length field stays as passed in, whatever the size of the body; the parser does
  // not read it.
  const std::string before = header + body;
  const std::uint32_t crc = Crc32(before) ^ kFingerprintXor;
  // Big-endian, like the other fields. The top byte needs no mask, as a 32-bit value shifted by 24
  // is at most 0xFF.
  return before + Bytes({0x80, 0x28, 0x00, 0x04, static_cast<int>(crc >> 24),
                         static_cast<int>((crc >> 16) & 0xFF), static_cast<int>((crc >> 8) & 0xFF),
                         static_cast<int>(crc & 0xFF)});
}

// The customary check input for CRCs: a wrong polynomial, bit order, start value or final
// inversion would change the result.
TEST(Stun, Crc32CheckValue) { EXPECT_EQ(Crc32("123456789"), 0xCBF43926u); }

// Only what the overlay's clients send is answered; every other kind is
// refused for its own reason.
TEST(Stun, AnswersOnlyTheClientsBindingRequests) {
  // Only the last byte changes, 0x0F to 0x0E, so the attributes still parse and the CRC comparison
  // alone fails.
  std::string wrong_fp = kRequest;
  wrong_fp.back() ^= 1;
  // The checksum is left stale here and in no_cookie: type and cookie are judged before any
  // attribute is read.
  std::string wrong_type = kRequest;
  wrong_type[1] = 0x02;
  std::string no_cookie = kRequest;
  no_cookie[4] = 0;
  std::string other_length = kHeader;
  other_length[3] = 0;  // the header's length is not what is checked
  // Length 3 plus one padding byte: the parser has to step over 4 + 4 bytes to find the SOFTWARE
  // after it.
  const std::string other_attr = Bytes({0x00, 0x06, 0x00, 0x03, 'u', 's', 'r', 0});
  struct Case {
    std::string name;
    std::string packet;
    std::optional<Refusal> refusal;  // nullopt: answered
  };
  // Three ways to be malformed: 0xFFFF asks for 65536 bytes where 16 are left, two stray bytes are
  // fewer than the 4 of an attribute header, and an unpadded value of 3 leaves 3 bytes where 4 are
  // needed.
  const std::vector<Case> cases = {
      {"the clients' request", kRequest, std::nullopt},
      {"with another attribute between", Fingerprinted(other_attr + kSoftware), std::nullopt},
      {"another header length", Fingerprinted(kSoftware, other_length), std::nullopt},
      {"a bare header", kHeader, Refusal::kWrongSoftware},
      {"no SOFTWARE", Fingerprinted(""), Refusal::kWrongSoftware},
      {"other SOFTWARE", Fingerprinted(Bytes({0x80, 0x22, 0x00, 0x08}) + "tailnodf"),
       Refusal::kWrongSoftware},
      {"SOFTWARE of another length",
       Fingerprinted(Bytes({0x80, 0x22, 0x00, 0x07}) + "tailnod" + Bytes({0})),
       Refusal::kWrongSoftware},
      {"no FINGERPRINT", kHeader + kSoftware, Refusal::kNoFingerprint},
      {"FINGERPRINT not last", Fingerprinted(kSoftware) + other_attr, Refusal::kNoFingerprint},
      {"wrong FINGERPRINT", wrong_fp, Refusal::kWrongFingerprint},
      {"attribute length 0xFFFF",
       kHeader + Bytes({0x80, 0x22, 0xFF, 0xFF}) + "tailnode" +
           Bytes({0x80, 0x28, 0x00, 0x04, 0, 0, 0, 0}),
       Refusal::kMalformedAttributes},
      {"attributes short of the end", kRequest + Bytes({0, 0}), Refusal::kMalformedAttributes},
      {"attribute without padding", kHeader + Bytes({0x00, 0x06, 0x00, 0x03, 'u', 's', 'r'}),
       Refusal::kMalformedAttributes},
      {"another type", wrong_type, Refusal::kNotBindingRequest},
      {"no magic cookie", no_cookie, Refusal::kNotStun},
      {"top bits set", Bytes({0xC0}) + kRequest.substr(1), Refusal::kNotStun},
      {"short of a header", kRequest.substr(0, 19), Refusal::kNotStun},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto tx = ParseBindingRequest(c.packet);
    if (!c.refusal) {
      // ASSERT rather than EXPECT, because the next line dereferences tx.
      ASSERT_TRUE(tx) << static_cast<int>(tx.error());
      EXPECT_EQ(std::string(tx->begin(), tx->end()), kRequest.substr(8, 12));
    } else {
      ASSERT_FALSE(tx);
      EXPECT_EQ(tx.error(), *c.refusal);
    }
  }
}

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
  // Header, attribute header, then a value of 4 bytes for family and port and 16 for the address.
  ASSERT_EQ(r.size(), 20u + 4u + 20u);
  // Family 2, then port 1 ^ 0x2112 = 0x2113.
  EXPECT_EQ(r.substr(24, 4), Bytes({0x00, 0x02, 0x21, 0x13}));
  // Address XOR cookie||txid: the cookie bytes, zeros, and 1 at the end.
  EXPECT_EQ(r.substr(28), Bytes({0x21, 0x12, 0xA4, 0x42, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(Stun, ServerAnswersOverLoopback) {
  CancelFunc cancel;
  Context ctx = Context::Background().WithCancel(&cancel);
  Server srv(ctx);
  // Bound before the thread starts, so Port() is known and datagrams sent before the first poll
  // wait in the socket.
  ASSERT_TRUE(srv.Listen("127.0.0.1:0"));
  std::thread t([&] { EXPECT_TRUE(srv.Serve()); });
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(srv.Port());
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  ::sendto(fd, "junk", 4, 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(fd, kHeader.data(), kHeader.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  ::sendto(fd, kRequest.data(), kRequest.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // The 4-byte junk is too short for a header and the bare header has no SOFTWARE, so the one
  // reply belongs to the third datagram.
  pollfd p{fd, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 5000), 1);
  char buf[128];
  const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_EQ(n, 32);
  EXPECT_EQ(std::string(buf, 2), Bytes({0x01, 0x01}));
  EXPECT_EQ(std::string(buf + 8, 12), kRequest.substr(8, 12));
  // One socket's datagrams arrive in order: the two before were dropped.
  EXPECT_EQ(srv.Dropped(), 2u);
  EXPECT_EQ(srv.Answered(), 1u);
  ::close(fd);
  // Serve sees the cancellation after its current poll, within about 200 ms. The join must come
  // before srv leaves scope, as the thread still uses it.
  cancel();
  t.join();
}

TEST(Stun, ListenFailsOnBusyPort) {
  Server a(Context::Background()), b(Context::Background());
  // a keeps its socket open to the end of the test, so the port is still taken when b tries to
  // bind it.
  ASSERT_TRUE(a.Listen("127.0.0.1:0"));
  EXPECT_FALSE(b.Listen("127.0.0.1:" + std::to_string(a.Port())));
}

}  // namespace
}  // namespace brenvix::derp::stun
