// The tokens of HCL version 1. Comments are skipped; any malformed token
// (illegal character, unterminated string, comment or heredoc, bad number
// or escape) is an error of the whole document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/core/error.h"

namespace brenvix::hcl1 {

enum class TokenType : std::uint8_t {
  kEof,
  kIdent,
  kNumber,
  kFloat,
  kBool,
  kString,   // text keeps its quotes
  kHeredoc,  // text from "<<" to the end of the closing anchor line
  kLBrack,
  kRBrack,
  kLBrace,
  kRBrace,
  kComma,
  kAssign,
  kAdd,
  kSub,
  kPeriod,
  kComment,  // never returned by Next()
};

std::string_view TokenTypeName(TokenType t);

struct Pos {
  int line = 1;
  int column = 1;
};

struct Token {
  TokenType type = TokenType::kEof;
  std::string_view text;
  Pos pos;
  // The decoded text of a string from a JSON document (its escapes are
  // JSON's, not HCL's); absent for HCL tokens.
  std::shared_ptr<const std::string> json_value;
};

Error PosError(Pos pos, std::string_view message);

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}
  // The next token, or the first error of the scanner.
  Result<Token> Next();

 private:
  static constexpr char32_t kEof = 0xFFFFFFFF;
  Result<Token> NextOrComment();
  char32_t Peek() const;
  char32_t Read();  // advances; kEof at the end
  void Unread();
  Pos CurrentPos() const { return {line_, column_}; }

  Status ScanNumber(char32_t first, TokenType* type);
  Status ScanString();
  Status ScanEscape();
  Status ScanDigits(char32_t ch, int base, int n);
  Status ScanHeredoc();
  Status ScanComment(char32_t first);
  void ScanMantissa();
  void ScanExponent();

  std::string_view src_;
  std::size_t offset_ = 0;
  // Position of the next character to read.
  int line_ = 1;
  int column_ = 1;
  // For Unread: the state before the last Read.
  std::size_t prev_offset_ = 0;
  int prev_line_ = 1;
  int prev_column_ = 1;
  Pos error_pos_;
};

bool IsLetter(char32_t ch);
bool IsDigit(char32_t ch);

}  // namespace brenvix::hcl1
