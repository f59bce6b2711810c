#include "platform/core/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "platform/core/base64_ssse3.h"

namespace brenvix::base64 {
namespace {

constexpr Encoding kAll[] = {kStd, kRawStd, kUrl, kRawUrl};

std::string Name(Encoding enc) {
  std::string n = enc.alphabet == Alphabet::kStd ? "std" : "url";
  return n + (enc.padding == Padding::kPadded ? "/padded" : "/raw");
}

std::string_view Chars(Encoding enc) {
  return enc.alphabet == Alphabet::kStd
             ? "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"
             : "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
}

// Base64 bit by bit, as the rules read: six bits per symbol, most
// significant first; padding to a multiple of four where the variant pads.
std::string ReferenceEncode(std::string_view data, Encoding enc) {
  const std::string_view chars = Chars(enc);
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = acc << 8 | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += chars[(acc >> bits) & 63];
    }
  }
  if (bits > 0) out += chars[(acc << (6 - bits)) & 63];
  if (enc.padding == Padding::kPadded) {
    while (out.size() % 4 != 0) out += '=';
  }
  return out;
}

// The strict decoder's rules one at a time: only the variant's symbols; in
// the padded form a multiple of four with one or two '=' exactly where a
// group is short; no group of one symbol; the bits past the last whole byte
// zero.
std::optional<std::string> ReferenceDecode(std::string_view text, Encoding enc) {
  if (enc.padding == Padding::kPadded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    const std::size_t short_by = (4 - text.size() % 4) % 4;
    if (pad != short_by) return std::nullopt;
  }
  if (text.size() % 4 == 1) return std::nullopt;
  static const auto kValues = [] {
    std::array<std::array<int, 256>, 2> values;
    for (int a = 0; a < 2; ++a) {
      values[a].fill(-1);
      const std::string_view chars = Chars(a == 0 ? kStd : kUrl);
      for (std::size_t i = 0; i < 64; ++i) {
        values[a][static_cast<unsigned char>(chars[i])] = static_cast<int>(i);
      }
    }
    return values;
  }();
  const auto& value = kValues[enc.alphabet == Alphabet::kStd ? 0 : 1];
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    const int v = value[static_cast<unsigned char>(c)];
    if (v < 0) return std::nullopt;
    acc = (acc << 6 | static_cast<std::uint32_t>(v)) & 0xFFFF;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>(acc >> bits);
    }
  }
  if ((acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

// Decode, with the portable code (where Decode uses SSSE3) checked against
// it: the same bytes or the same refusal.
std::optional<std::string> DecodeBoth(std::string_view text, Encoding enc) {
  std::optional<std::string> got = Decode(text, enc);
  EXPECT_EQ(internal::DecodePortable(text, enc), got) << text;
  return got;
}

std::string RandomBytes(std::mt19937& rng, std::size_t n) {
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(rng());
  return s;
}

TEST(Base64, Rfc4648VectorsInAllVariants) {
  const std::pair<const char*, const char*> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (auto [plain, coded] : vectors) {
    EXPECT_EQ(Encode(std::string_view(plain), kStd), coded);
    EXPECT_EQ(Decode(coded, kStd), plain);
    std::string raw = coded;
    while (!raw.empty() && raw.back() == '=') raw.pop_back();
    EXPECT_EQ(Encode(std::string_view(plain), kRawUrl), raw);
    EXPECT_EQ(Decode(raw, kRawUrl), plain);
  }
}

TEST(Base64, AlphabetsDiffer) {
  const std::string bytes = "\xfb\xff\xfe";
  EXPECT_EQ(Encode(bytes, kStd), "+//+");
  EXPECT_EQ(Encode(bytes, kUrl), "-__-");
  EXPECT_FALSE(Decode("+//+", kUrl));
  EXPECT_FALSE(Decode("-__-", kStd));
}

TEST(Base64, StrictRefusals) {
  const char* bad_padded[] = {
      "Zg=", "Zg", "Zm9", "Z===", "Zh==", "Zm9v\n", "Zm=v", "====", "Zg==Zg=="};
  for (const char* t : bad_padded) EXPECT_FALSE(Decode(t, kStd)) << t;
  const char* bad_raw[] = {"Zg==", "Z", "Zh", "Zm9vYmF", "Zm 9"};
  for (const char* t : bad_raw) EXPECT_FALSE(Decode(t, kRawStd)) << t;
}

// Every length through several blocks of every multi-byte step, every byte
// value: each variant writes what the bit-by-bit definition writes, appends
// after what is already there, and reads it back.
TEST(Base64, EncodesEveryLengthAsTheDefinitionDoes) {
  std::mt19937 rng(7);
  for (std::size_t n = 0; n <= 200; ++n) {
    const std::string data = RandomBytes(rng, n);
    for (Encoding enc : kAll) {
      SCOPED_TRACE(Name(enc) + " length " + std::to_string(n));
      const std::string want = ReferenceEncode(data, enc);
      EXPECT_EQ(Encode(data, enc), want);
      EXPECT_EQ(internal::EncodePortable(data, enc), want);
      EXPECT_EQ(EncodedLength(n, enc), want.size());
      std::string appended = "prefix.";
      AppendEncoded(appended, data, enc);
      EXPECT_EQ(appended, "prefix." + want);
      const std::span<const unsigned char> bytes(
          reinterpret_cast<const unsigned char*>(data.data()), data.size());
      EXPECT_EQ(Encode(bytes, enc), want);
      EXPECT_EQ(DecodeBoth(want, enc), data);
    }
  }
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  for (Encoding enc : kAll) {
    EXPECT_EQ(Encode(all, enc), ReferenceEncode(all, enc)) << Name(enc);
    EXPECT_EQ(Decode(Encode(all, enc), enc), all) << Name(enc);
  }
}

// Each symbol of each variant, valid or not, in each position of a text of
// every length through several blocks: the decoder accepts and yields
// exactly what the rules do.
TEST(Base64, DecodesEverySymbolAtEveryOffsetAsTheRulesDo) {
  std::mt19937 rng(11);
  std::string symbols;
  for (int b = 0; b < 256; ++b) symbols += static_cast<char>(b);
  for (std::size_t n = 0; n <= 36; ++n) {
    for (Encoding enc : kAll) {
      // A valid text of `n` bytes to change one symbol of: up to two blocks
      // of sixteen symbols, a step of eight and each tail.
      std::string base = ReferenceEncode(RandomBytes(rng, n), enc);
      if (base.empty()) base = "AAAA";
      std::string text = base;
      for (std::size_t at = 0; at < base.size(); ++at) {
        for (char c : symbols) {
          text[at] = c;
          const std::optional<std::string> want = ReferenceDecode(text, enc);
          ASSERT_EQ(internal::DecodePortable(text, enc), want) << text;
          ASSERT_EQ(Decode(text, enc), want)
              << Name(enc) << " text " << text << " at " << at << " byte "
              << static_cast<int>(static_cast<unsigned char>(c));
        }
        text[at] = base[at];
      }
    }
  }
}

// Lengths that cannot be base64, padding in every wrong place and amount,
// and trailing bits, for texts long enough to reach the multi-symbol steps.
TEST(Base64, PaddingLengthsAndTrailingBits) {
  struct Case {
    std::string text;
    Encoding enc;
    std::optional<std::string> want;
  };
  const std::string q32(32, 'A');  // 24 zero bytes
  const std::string z24(24, '\0');
  const Case cases[] = {
      {"", kStd, ""},
      {"", kRawUrl, ""},
      {"=", kStd, std::nullopt},
      {"==", kStd, std::nullopt},
      {"A", kRawStd, std::nullopt},
      {"AA", kRawStd, std::string(1, '\0')},
      {"AAA", kRawStd, std::string(2, '\0')},
      {"AB", kRawStd, std::nullopt},   // four bits past the byte
      {"AAB", kRawStd, std::nullopt},  // two bits past the bytes
      {"AE", kRawStd, std::nullopt},
      {"AQ", kRawStd, std::string(1, '\x01')},
      {"AAE", kRawStd, std::string("\x00\x01", 2)},
      {"AAE=", kStd, std::string("\x00\x01", 2)},
      {"AAF=", kStd, std::nullopt},
      {"AQ==", kStd, std::string(1, '\x01')},
      {"AR==", kStd, std::nullopt},
      {"AQ=A", kStd, std::nullopt},
      {"A=AA", kStd, std::nullopt},
      {"AQ===", kStd, std::nullopt},
      {"AQ==AQ==", kStd, std::nullopt},
      {"AAA=", kRawStd, std::nullopt},
      {q32, kStd, z24},
      {q32 + "A", kRawStd, std::nullopt},
      {q32 + "AA", kRawStd, z24 + std::string(1, '\0')},
      {q32 + "AB", kRawStd, std::nullopt},
      {q32 + "AAA", kRawUrl, z24 + std::string(2, '\0')},
      {q32 + "AAB", kRawUrl, std::nullopt},
      {q32 + "AA==", kStd, z24 + std::string(1, '\0')},
      {q32 + "AB==", kStd, std::nullopt},
      {q32 + "AAA=", kUrl, z24 + std::string(2, '\0')},
      {q32 + "AA=", kStd, std::nullopt},
      {q32 + "A===", kStd, std::nullopt},
      {q32 + "====", kStd, std::nullopt},
      {q32 + "AA==", kRawStd, std::nullopt},
      {q32.substr(0, 31) + "=", kStd, z24.substr(0, 23)},
      {q32.substr(0, 30) + "==", kStd, z24.substr(0, 22)},
      {q32.substr(0, 16) + "==" + q32.substr(0, 14), kStd, std::nullopt},
      {q32.substr(0, 16) + "=" + q32.substr(0, 15), kStd, std::nullopt},
      {q32 + std::string(1, '\0') + "AAA", kStd, std::nullopt},
      {q32 + "\n", kRawStd, std::nullopt},
      {"\n" + q32, kRawStd, std::nullopt},
      {q32.substr(0, 16) + " " + q32.substr(0, 15), kRawStd, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecodeBoth(c.text, c.enc), c.want) << Name(c.enc) << " " << c.text;
    EXPECT_EQ(ReferenceDecode(c.text, c.enc), c.want) << Name(c.enc) << " " << c.text;
  }
}

// Texts at random from the alphabet, '=' and a few foreign bytes, mostly
// valid: the decoder and the rules agree on each.
TEST(Base64, AgreesWithTheRulesOnRandomTexts) {
  std::mt19937 rng(3);
  for (int round = 0; round < 20000; ++round) {
    const Encoding enc = kAll[rng() % 4];
    const std::size_t n = rng() % 90;
    std::string text = ReferenceEncode(RandomBytes(rng, n), enc);
    const int edits = static_cast<int>(rng() % 3);
    for (int e = 0; e < edits && !text.empty(); ++e) {
      constexpr std::string_view kOdd("A=+/-_ \n.\0\x80\xff", 12);
      text[rng() % text.size()] = kOdd[rng() % kOdd.size()];
    }
    if (rng() % 8 == 0 && !text.empty()) text.pop_back();
    ASSERT_EQ(DecodeBoth(text, enc), ReferenceDecode(text, enc)) << Name(enc) << " " << text;
  }
}

}  // namespace
}  // namespace brenvix::base64
