// Tokens of Cedar policy text, and the unescaping of its string literals.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/cedar/ast.h"

namespace brenvix::cedar {

enum class Tok : std::uint8_t {
  kEnd,
  kIdent,
  kInt,
  kString,  // text holds the raw contents between the quotes
  kAt,
  kLParen,
  kRParen,
  kLBrace,
  kRBrace,
  kLBracket,
  kRBracket,
  kComma,
  kSemi,
  kColon,
  kPathSep,  // ::
  kDot,
  kEq,
  kNotEq,
  kLess,
  kLessEq,
  kGreater,
  kGreaterEq,
  kAndAnd,
  kOrOr,
  kBang,
  kMinus,
  kPlus,
  kStar,
  kSlash,
  kPercent,
  kQuestion,
};

struct Token {
  Tok kind = Tok::kEnd;
  std::string_view text;
  std::size_t offset = 0;
};

// Splits `src` into tokens, skipping white space and // comments (which end
// at LF or CR); the last token is kEnd. On failure returns false with `why`
// set.
bool Lex(std::string_view src, std::vector<Token>* out, std::string* why);

// Unescapes a string literal's raw contents (\n \r \t \\ \0 \' \" \xHH for
// ASCII, \u{...}); a raw CR in them fails.
bool UnescapeString(std::string_view raw, std::string* out, std::string* why);
// The same for a `like` pattern, where \* is a literal star and * a wildcard.
bool UnescapePattern(std::string_view raw, std::vector<PatternPart>* out, std::string* why);

// A printable name of a token kind for error messages.
std::string_view TokName(Tok t);

}  // namespace brenvix::cedar
