// The lenient base64 decoder of API keys and stored hashes, against the
// plain reading of its rules (a symbol at a time, as it was first written):
// every length around a four-symbol group, every special byte at every
// offset, in both alphabets, padded and not, must decode to the same bytes
// or fail with the same message, into buffers of any room.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "platform/core/base64.h"
#include "token-issuer/authenticator/apikey/api_key.h"

namespace brenvix::authenticator::apikey {
namespace {

// The rules read one symbol at a time: the output grows a byte whenever
// eight bits are in; bits after the last whole byte are dropped.
Result<std::string> ReferenceDecode(std::string_view text, bool url, bool padded) {
  auto sextet = [url](char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == (url ? '-' : '+')) return 62;
    if (c == (url ? '_' : '/')) return 63;
    return -1;
  };
  auto bad = [](std::size_t at) {
    return Fail(Error(fmt::format("illegal base64 data at input byte {}", at)));
  };
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  std::size_t i = 0;
  for (; i < text.size(); ++i) {
    char c = text[i];
    if (c == '=') break;
    int v = sextet(c);
    if (v < 0) return bad(i);
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  std::size_t data_len = i;
  if (data_len % 4 == 1) return bad(i < text.size() ? i : data_len - 1);
  if (i < text.size()) {
    if (!padded) return bad(i);
    std::size_t need = (4 - data_len % 4) % 4;
    if (need == 0) return bad(i);
    for (std::size_t k = 0; k < need; ++k) {
      if (i + k >= text.size() || text[i + k] != '=')
        return bad(i + k < text.size() ? i + k : text.size());
    }
    if (i + need != text.size()) return bad(i + need);
  } else if (padded && data_len % 4 != 0) {
    return bad(data_len);
  }
  return out;
}

std::string Describe(const Result<std::string>& r) {
  return r ? "bytes " + base64::Encode(*r, base64::kStd) : "error " + r.error().Message();
}

void ExpectSame(std::string_view text, bool url, bool padded) {
  const Result<std::string> want = ReferenceDecode(text, url, padded);
  EXPECT_EQ(Describe(DecodeBase64(text, url, padded)), Describe(want))
      << "text \"" << text << "\" (" << text.size() << " bytes), url " << url << ", padded "
      << padded;
  // Into buffers shorter than, as long as and longer than the bytes: the
  // same verdict and length, the leading bytes, nothing written past them.
  const std::size_t len = want ? want->size() : 0;
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, len / 2, len, len + 1}) {
    std::vector<unsigned char> buf(room + 4, 0xA5);
    auto n = DecodeBase64Into(text, url, padded, std::span(buf.data(), room));
    ASSERT_EQ(n.has_value(), want.has_value()) << text;
    if (!n) {
      EXPECT_EQ(n.error().Message(), want.error().Message());
      continue;
    }
    EXPECT_EQ(*n, len);
    const std::size_t written = std::min(room, len);
    EXPECT_EQ(std::string(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(written)),
              want->substr(0, written))
        << text;
    for (std::size_t i = room; i < buf.size(); ++i) EXPECT_EQ(buf[i], 0xA5) << text << " at " << i;
  }
}

// Symbols of both alphabets and of neither.
constexpr char kSpecial[] = {'=',  '+', '/',    '-',    '_', ' ', '\0',
                             '\n', '.', '\x80', '\xff', 'A', '9'};

TEST(DecodeBase64, EverySpecialByteAtEveryOffset) {
  for (bool url : {true, false}) {
    for (bool padded : {true, false}) {
      for (std::size_t len = 0; len <= 18; ++len) {
        // Valid text of this length in the alphabet (its last symbol with
        // stray bits set, which leniency drops), then each special byte put
        // in at each offset, once and twice in a row.
        std::string base;
        for (std::size_t i = 0; i < len; ++i) base.push_back("QWxhZGRpbjpvcGVu"[i % 16]);
        ExpectSame(base, url, padded);
        for (std::size_t at = 0; at < len; ++at) {
          for (char c : kSpecial) {
            std::string t = base;
            t[at] = c;
            ExpectSame(t, url, padded);
            if (at + 1 < len) {
              t[at + 1] = c;
              ExpectSame(t, url, padded);
            }
          }
        }
        // Padding of every length after the text.
        for (std::size_t pad = 1; pad <= 4; ++pad)
          ExpectSame(base + std::string(pad, '='), url, padded);
      }
    }
  }
}

TEST(DecodeBase64, RandomTextsOfMixedSymbols) {
  std::mt19937 rng(4648);
  constexpr std::string_view kPool = "AZaz09+/-_====  .\xff";
  for (int n = 0; n < 20000; ++n) {
    std::string t(rng() % 40, 'A');
    for (char& c : t) {
      // Mostly valid symbols, so that failures come late as often as early.
      c = rng() % 8 != 0
              ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789"[rng() % 62]
              : kPool[rng() % kPool.size()];
    }
    ExpectSame(t, rng() % 2 == 0, rng() % 2 == 0);
  }
}

TEST(DecodeBase64, LongTextsAndWholeBytes) {
  // Every byte value through both alphabets, at lengths past any unrolled
  // group, padded and not.
  std::string bytes;
  for (int i = 0; i < 256 * 3; ++i) bytes.push_back(static_cast<char>(i * 7));
  for (std::size_t len : {0u, 1u, 2u, 3u, 47u, 48u, 49u, 107u, 108u, 109u, 768u}) {
    const std::string_view part(bytes.data(), len);
    for (auto enc : {base64::kStd, base64::kRawStd, base64::kUrl, base64::kRawUrl}) {
      const std::string text = base64::Encode(part, enc);
      const bool url = enc.alphabet == base64::Alphabet::kUrl;
      const bool padded = enc.padding == base64::Padding::kPadded;
      auto got = DecodeBase64(text, url, padded);
      ASSERT_TRUE(got) << text;
      EXPECT_EQ(*got, part);
      ExpectSame(text, url, !padded);
      ExpectSame(text, !url, padded);
    }
  }
}

TEST(DecodeBase64, Messages) {
  struct Case {
    std::string text;
    bool url, padded;
    std::string want;  // bytes in standard base64, or the error text
  };
  const Case cases[] = {
      {"", true, false, "bytes "},
      {"", true, true, "bytes "},
      {"QQ", true, false, "bytes QQ=="},
      {"QR", true, false, "bytes QQ=="},  // stray bits are dropped
      {"QQ==", false, true, "bytes QQ=="},
      {"QQ", false, true, "error illegal base64 data at input byte 2"},
      {"QQ=", false, true, "error illegal base64 data at input byte 3"},
      {"QQ===", false, true, "error illegal base64 data at input byte 4"},
      {"QQ==", true, false, "error illegal base64 data at input byte 2"},
      {"Q", true, false, "error illegal base64 data at input byte 0"},
      {"QUJDR", true, false, "error illegal base64 data at input byte 4"},
      {"QUJDR=", false, true, "error illegal base64 data at input byte 5"},
      {"QUJD=", false, true, "error illegal base64 data at input byte 4"},
      {"QU=D", false, true, "error illegal base64 data at input byte 3"},
      {"Q+/A", true, false, "error illegal base64 data at input byte 1"},
      {"Q-_A", false, false, "error illegal base64 data at input byte 1"},
      {"Q-_A", true, false, "bytes Q+/A"},
      {"QUJD QUJD", true, false, "error illegal base64 data at input byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Describe(DecodeBase64(c.text, c.url, c.padded)), c.want);
    EXPECT_EQ(Describe(ReferenceDecode(c.text, c.url, c.padded)), c.want);
  }
}

}  // namespace
}  // namespace brenvix::authenticator::apikey
