// Formula text to tokens. Positions count Unicode code points from 0.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"

namespace vorel {

// The order is fixed: Compare ops are derived as kind - Greater.
enum class TokenKind : uint8_t {
  End, Identifier, Field, Number, Str, LParen, RParen, Comma, Plus, Minus, Star, Slash, Power,
  Greater, GreaterEq, Less, LessEq, EqEq, NotEq, Ampersand, Pipe, Tilde, Eq, Semicolon, Newline,
};

// The kind's name as shown in messages ("unexpected token: RParen").
std::string_view token_kind_name(TokenKind kind);

struct Token {
  TokenKind kind = TokenKind::End;
  // Identifier text (dots included), field name without '$', number source text, or unescaped
  // string contents; empty for symbols.
  std::string text;
  uint32_t pos = 0;

  bool operator==(const Token&) const = default;
};

// The list always ends with exactly one End token positioned at the text's code-point count.
Result<std::vector<Token>> tokenize(std::string_view text);

// Exact nearest-value decimal conversion of a scanned number text; false when it is not one.
bool parse_number_text(std::string_view text, double& out);

}  // namespace vorel
