/*
 * Converts formula text into tokens. The UTF-8 input is decoded to code points and scanned once
 * from left to right, and token positions are code-point indices. Operators are recognized with
 * one character of lookahead; strings, fields, numbers and identifiers each have a scan routine
 * that emits a token and returns the index after it. Newlines become separator tokens only outside
 * parentheses and only after a token on the same line. A successful scan ends with an End token,
 * which the parser requires.
 */
#include "core/parser/tokenizer.h"

#include <charconv>
#include <fmt/format.h>
#include <limits>

#include "core/unicode.h"

namespace vorel {

namespace {

// Indexed by the numeric value of TokenKind, so its order must follow the enum; token_kind_name
// shows '?' for any value past the end.
constexpr std::string_view kKindNames[] = {
    "End",     "Identifier", "Field",  "Number",    "Str",       "LParen",    "RParen",
    "Comma",   "Plus",       "Minus",  "Star",      "Slash",     "Power",     "Greater",
    "GreaterEq", "Less",     "LessEq", "EqEq",      "NotEq",     "Ampersand", "Pipe",
    "Tilde",   "Eq",         "Semicolon", "Newline",
};

bool is_ascii_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_ident_start(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
// '.' is allowed after the first character, so a dotted name such as ns.Func is a single
// identifier.
bool is_ident_char(char32_t c) { return is_ident_start(c) || is_ascii_digit(c) || c == '.'; }

// Decimal exponent of the leading significant digit, used only to tell overflow from underflow
// when the conversion is out of range. The digits are those the tokenizer accepts.
int64_t magnitude(std::string_view text) {
  size_t i = 0;
  int64_t int_digits = 0, leading_frac_zeros = 0;
  bool significant = false;
  for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
    if (text[i] != '0') significant = true;
    if (significant) ++int_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_ascii_digit(text[i]); ++i) {
      if (!significant && text[i] == '0') ++leading_frac_zeros;
      else significant = true;
    }
  }
  int64_t exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && is_ascii_digit(text[i]); ++i)
      if (exponent < 1'000'000'000) exponent = exponent * 10 + (text[i] - '0');
    if (negative) exponent = -exponent;
  }
  // For 123.4e5: three integer digits and exponent 5 give 2 + 5 = 7. For 0.0012: there is no
  // significant integer digit and two leading fractional zeros, giving -(2 + 1) = -3.
  return (int_digits > 0 ? int_digits - 1 : -(leading_frac_zeros + 1)) + exponent;
}

struct Scanner {
  const std::u32string& cps;
  std::vector<Token> tokens;
  // Parenthesis nesting; newlines inside brackets count as plain spaces.
  int32_t depth = 0;
  // Stays true until a token is emitted on the current line, so blank lines and leading newlines
  // add no Newline token.
  bool line_start = true;

  void emit(TokenKind kind, size_t pos, std::string text = {}) {
    tokens.push_back({kind, std::move(text), static_cast<uint32_t>(pos)});
    line_start = false;
  }
  // Returns 0 past the end, so lookahead needs no bounds checks.
  char32_t at(size_t i) const { return i < cps.size() ? cps[i] : 0; }
  bool has(size_t i) const { return i < cps.size(); }

  static std::unexpected<FactorError> error(size_t pos, std::string message) {
    return fail(FactorError::parse(static_cast<uint32_t>(pos), std::move(message)));
  }

  // Either quote opens a string, and only the same quote closes it. Escaped quotes, escaped
  // backslash, n, r and t are translated; any other escape keeps both the backslash and the
  // character. Errors point at the opening quote.
  Result<size_t> scan_string(size_t start) {
    char32_t quote = cps[start];
    std::string out;
    size_t i = start + 1;
    while (true) {
      if (!has(i)) return error(start, "unterminated string literal");
      char32_t c = cps[i];
      // The comma operator emits the token and then returns the index just past the closing quote.
      if (c == quote) return emit(TokenKind::Str, start, std::move(out)), i + 1;
      if (c == '\\') {
        if (!has(i + 1)) return error(start, "unterminated escape in string");
        char32_t e = cps[i + 1];
        switch (e) {
          case '\'': case '"': case '\\': unicode::append_utf8(out, e); break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          default: out.push_back('\\'); unicode::append_utf8(out, e); break;
        }
        i += 2;
        continue;
      }
      unicode::append_utf8(out, c);
      ++i;
    }
  }

  Result<size_t> scan_field(size_t start) {
    size_t i = start + 1;
    // A doubled '$$' is accepted and skipped, giving the same Field text as a single '$'.
    if (at(i) == '$') ++i;
    size_t name_start = i;
    while (has(i) && unicode::is_field_name_char(cps[i])) ++i;
    if (i == name_start) return error(start, "empty field name after '$'");
    emit(TokenKind::Field, start,
         unicode::encode_utf8(std::u32string_view(cps).substr(name_start, i - name_start)));
    return i;
  }

  // Scans digits, an optional fraction and an optional exponent that must have at least one digit,
  // so "1." is accepted but "1e" and "1e+" are refused. A second dot starts a new number: 1.2.3
  // becomes the numbers 1.2 and .3, which the parser then refuses as two adjacent values.
  Result<size_t> scan_number(size_t start) {
    size_t i = start;
    while (is_ascii_digit(at(i))) ++i;
    if (at(i) == '.') {
      ++i;
      while (is_ascii_digit(at(i))) ++i;
    }
    if (at(i) == 'e' || at(i) == 'E') {
      ++i;
      if (at(i) == '+' || at(i) == '-') ++i;
      if (!is_ascii_digit(at(i)))
        return error(start, "invalid number: expected digit after exponent");
      while (is_ascii_digit(at(i))) ++i;
    }
    std::string text = unicode::encode_utf8(std::u32string_view(cps).substr(start, i - start));
    double value;
    // The value is only validated here; the parser converts the text again.
    if (!parse_number_text(text, value))
      return error(start, fmt::format("invalid number literal: {}", text));
    emit(TokenKind::Number, start, std::move(text));
    return i;
  }

  Result<void> run() {
    size_t i = 0;
    while (i < cps.size()) {
      char32_t c = cps[i];
      char32_t next = at(i + 1);
      auto two = [&](TokenKind kind) { emit(kind, i); i += 2; };
      auto one = [&](TokenKind kind) { emit(kind, i); i += 1; };
      switch (c) {
        case '\t': case '\f': case '\r': case ' ': ++i; continue;
        case '\n':
          // Only the first newline after a token at top level emits a separator, so consecutive
          // blank lines collapse into one.
          if (depth == 0 && !line_start) emit(TokenKind::Newline, i);
          line_start = true;
          ++i;
          continue;
        case '(': one(TokenKind::LParen); ++depth; continue;
        // Unbalanced ')' may drive the depth negative; the parser reports the imbalance.
        case ')': one(TokenKind::RParen); if (depth > INT32_MIN) --depth; continue;
        // The two-character operators are tried first, using the lookahead; a single '=' is the
        // assignment token.
        case '*': next == '*' ? two(TokenKind::Power) : one(TokenKind::Star); continue;
        case '>': next == '=' ? two(TokenKind::GreaterEq) : one(TokenKind::Greater); continue;
        case '<': next == '=' ? two(TokenKind::LessEq) : one(TokenKind::Less); continue;
        case '=': next == '=' ? two(TokenKind::EqEq) : one(TokenKind::Eq); continue;
        case '!':
          if (next != '=') return error(i, "expected '!=' but found lone '!'");
          two(TokenKind::NotEq);
          continue;
        case '+': one(TokenKind::Plus); continue;
        case '-': one(TokenKind::Minus); continue;
        case '/': one(TokenKind::Slash); continue;
        case ',': one(TokenKind::Comma); continue;
        case ';': one(TokenKind::Semicolon); continue;
        case '&': one(TokenKind::Ampersand); continue;
        case '|': one(TokenKind::Pipe); continue;
        case '~': one(TokenKind::Tilde); continue;
        default: break;
      }
      Result<size_t> next_pos;
      if (c == '"' || c == '\'') {
        next_pos = scan_string(i);
      } else if (c == '$') {
        next_pos = scan_field(i);
      } else if (is_ascii_digit(c) || (c == '.' && is_ascii_digit(next))) {
        next_pos = scan_number(i);
      } else if (is_ident_start(c)) {
        size_t j = i + 1;
        while (is_ident_char(at(j))) ++j;
        emit(TokenKind::Identifier, i, unicode::encode_utf8(std::u32string_view(cps).substr(i, j - i)));
        next_pos = j;
      } else {
        std::string shown;
        unicode::append_utf8(shown, c);
        return error(i, fmt::format("unexpected character: '{}'", shown));
      }
      if (!next_pos) return std::unexpected(std::move(next_pos.error()));
      i = *next_pos;
    }
    // A trailing Newline is dropped so that End directly follows the last real token.
    if (!tokens.empty() && tokens.back().kind == TokenKind::Newline) tokens.pop_back();
    // End sits at the code-point count, one past the last character.
    tokens.push_back({TokenKind::End, {}, static_cast<uint32_t>(cps.size())});
    return {};
  }
};

}  // namespace

std::string_view token_kind_name(TokenKind kind) {
  auto k = static_cast<size_t>(kind);
  return k < std::size(kKindNames) ? kKindNames[k] : std::string_view("?");
}

bool parse_number_text(std::string_view text, double& out) {
  const char* first = text.data();
  const char* last = first + text.size();
  // The general format accepts both fixed and exponent forms; the check below requires the whole
  // text to be consumed.
  auto [ptr, ec] = std::from_chars(first, last, out, std::chars_format::general);
  if (ptr != last || text.empty()) return false;
  // When the result is out of range, from_chars leaves out unset, so the value comes from
  // magnitude: 1e400 becomes infinity and 1e-400 becomes 0.
  if (ec == std::errc::result_out_of_range) {
    // Nearest-value semantics: too large rounds to infinity, too small to zero.
    out = magnitude(text) >= 0 ? std::numeric_limits<double>::infinity() : 0.0;
    return true;
  }
  return ec == std::errc();
}

Result<std::vector<Token>> tokenize(std::string_view text) {
  std::u32string cps = unicode::decode_utf8(text);
  Scanner scanner{cps, {}};
  // This reserve is only an estimate; the vector still grows when needed.
  scanner.tokens.reserve(cps.size() / 2 + 2);
  if (auto r = scanner.run(); !r) return std::unexpected(std::move(r.error()));
  return std::move(scanner.tokens);
}

}  // namespace vorel
