// Text helpers the parsers, the HTTP pieces and the error messages share:
// UTF-8 decoding and encoding, quoting values for messages, trimming, ASCII
// case folding, HTTP token characters, hex digits and percent-decoding.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

namespace brenvix::text {

inline constexpr char32_t kReplacementChar = 0xFFFD;

// One character read from UTF-8 text.
struct Utf8Char {
  char32_t code_point;
  std::size_t size;  // bytes read; 1 for an invalid byte
  bool valid;
};

// The character at s[at] (at < s.size()). A byte that starts no valid
// sequence (a stray continuation byte, an overlong form, a surrogate, a
// value past U+10FFFF, a sequence cut short) reads as {U+FFFD, 1, false}.
Utf8Char DecodeUtf8(std::string_view s, std::size_t at);

// True when all of `s` decodes as valid UTF-8.
bool IsValidUtf8(std::string_view s);

// Appends `cp` as UTF-8; a surrogate or a value past U+10FFFF becomes
// U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

// True for a character of Unicode's White_Space set (ASCII's \t \n \v \f
// \r and blank, U+0085, U+00A0, U+1680, U+2000..U+200A, U+2028, U+2029,
// U+202F, U+205F, U+3000).
bool IsUnicodeSpace(char32_t c);

// The length of the sequence that the lead byte at s[at] announces when
// that many continuation bytes follow it, else 1 (0 at the end of `s`). The
// value is not checked: an overlong form counts as one character.
std::size_t Utf8LengthAt(std::string_view s, std::size_t at);

// `"` + s + `"` as messages quote a value: \a \b \f \n \r \t \v \\ \"
// escaped, other control characters as \xNN (ASCII) or \uNNNN (C1, U+2028,
// U+2029, U+FEFF), bytes that are not UTF-8 as \xNN; every other character,
// non-ASCII ones included, is kept.
std::string Quote(std::string_view s);

// As Quote, and every other character that does not print is escaped too:
// the soft hyphen, the zero-width, bidirectional and invisible format
// characters (U+200B..U+200F, U+202A..U+202E, U+2060..U+206F), private-use
// characters (U+E000..U+F8FF) and noncharacters (U+xxFFFE, U+xxFFFF), as
// \uNNNN or, past U+FFFF, \UNNNNNNNN. The SDK's messages quote this way.
std::string QuotePrintableOnly(std::string_view s);

// Appends `s` with the double quote, the backslash, newline, carriage return
// and tab written as \" \\ \n \r \t. Every other byte below 0x20, and 0x7F,
// goes to `control(out, byte)`, which appends what stands for it in the
// caller's syntax; all other bytes are kept.
template <typename Control>
void AppendEscaped(std::string& out, std::string_view s, Control control) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          control(out, c);
        } else {
          out += ch;
        }
    }
  }
}

// `s` without its leading and trailing blanks and horizontal tabs (the
// optional white space around HTTP field values and list elements).
std::string_view TrimBlanks(std::string_view s);

// `s` without its leading and trailing ASCII white space (\t \n \v \f \r
// and blank).
std::string_view TrimAsciiSpace(std::string_view s);

// Equality with ASCII letters compared case-insensitively; other bytes
// compare as they are.
bool EqualFoldAscii(std::string_view a, std::string_view b);

// True for a character of an HTTP token (header names, directive names):
// letters, digits and !#$%&'*+-.^_`|~.
bool IsTokenChar(char c);

// The value of a hex digit, or -1.
int HexDigitValue(char c);

// `s` with every %XX escape decoded (and "+" read as a blank when
// `plus_is_space`). On a "%" not followed by two hex digits, fails with the
// offset of that "%".
std::expected<std::string, std::size_t> PercentDecode(std::string_view s, bool plus_is_space);

}  // namespace brenvix::text
