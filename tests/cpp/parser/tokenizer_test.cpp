/*
 * Table-driven tests of the tokenizer. Each case pairs input text with an expected result: the
 * rendered token stream, the error position and message, or the double produced by number
 * conversion. render_tokens flattens a token vector into one string, so a whole stream is compared
 * in a single EXPECT_EQ. Positions count code points, not bytes. For example, the five-character
 * literal '成交量' ends at End@5 although it is eleven bytes long.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "core/parser/tokenizer.h"

namespace vorel {
namespace {

// "Kind[text]@pos" for tokens with text, "Kind@pos" for the others.
std::string render_tokens(const std::vector<Token>& tokens) {
  // sep starts empty, so no space comes before the first token. Tokens whose text is empty get no
  // brackets, only their kind and position.
  std::string out, sep;
  for (const Token& t : tokens) {
    out += sep + std::string(token_kind_name(t.kind));
    if (!t.text.empty()) out += "[" + t.text + "]";
    out += fmt::format("@{}", t.pos);
    sep = " ";
  }
  return out;
}

// The cases show several rules. Newline tokens appear only between content outside brackets, so
// "F(\n $x,..." has none and ")\na" (depth below zero) has none. "1.2.3" splits into 1.2 and .3 at
// position 20, and "1abc" becomes a number followed by an identifier. A doubled '$' still yields
// one field, and an unknown escape such as \q keeps its backslash.
TEST(Tokenizer, Tokens) {
  struct Case {
    std::string text, tokens;
  };
  const Case cases[] = {
      {"Mean($close, 20) / $close - 1",
       "Identifier[Mean]@0 LParen@4 Field[close]@5 Comma@11 Number[20]@13 RParen@15 Slash@17 "
       "Field[close]@19 Minus@26 Number[1]@28 End@29"},
      {"a**b>=c<=d==e!=f",
       "Identifier[a]@0 Power@1 Identifier[b]@3 GreaterEq@4 Identifier[c]@6 LessEq@7 "
       "Identifier[d]@9 EqEq@10 Identifier[e]@12 NotEq@13 Identifier[f]@15 End@16"},
      {"* > < = + - / , ; & | ~",
       "Star@0 Greater@2 Less@4 Eq@6 Plus@8 Minus@10 Slash@12 Comma@14 Semicolon@16 "
       "Ampersand@18 Pipe@20 Tilde@22 End@23"},
      {"", "End@0"},
      {" \t\r\f", "End@4"},
      // Line breaks: none at the start, one per run, none at the end.
      {"\n a\n\n b \n", "Identifier[a]@2 Newline@3 Identifier[b]@6 End@9"},
      {"F(\n $x,\n 5\n)", "Identifier[F]@0 LParen@1 Field[x]@4 Comma@6 Number[5]@9 RParen@11 End@12"},
      {"a;\nb", "Identifier[a]@0 Semicolon@1 Newline@2 Identifier[b]@3 End@4"},
      {")\na", "RParen@0 Identifier[a]@2 End@3"},  // negative depth: no Newline
      // Strings, either quote, with escapes.
      {R"('it\'s')", "Str[it's]@0 End@7"},
      {R"("a'b" 'a"b')", "Str[a'b]@0 Str[a\"b]@6 End@11"},
      {R"('a\qb')", "Str[a\\qb]@0 End@6"},
      {R"("x\n\t\r\\\"")", "Str[x\n\t\r\\\"]@0 End@13"},
      {"'成交量'", "Str[成交量]@0 End@5"},
      // Fields.
      {"$$close + $close", "Field[close]@0 Plus@8 Field[close]@10 End@16"},
      {"$成交量（手）+1", "Field[成交量（手）]@0 Plus@7 Number[1]@8 End@9"},
      {"$a_1、b：c", "Field[a_1、b：c]@0 End@8"},
      {"$nan", "Field[nan]@0 End@4"},
      // Numbers.
      {"1. .5 1e5 2.5E-3 1.2.3", "Number[1.]@0 Number[.5]@3 Number[1e5]@6 Number[2.5E-3]@10 "
                                 "Number[1.2]@17 Number[.3]@20 End@22"},
      {"007 1e+10", "Number[007]@0 Number[1e+10]@4 End@9"},
      // Identifiers keep their dots; digits may follow the first character.
      {"ta.TSRsi _x1 a.b.c", "Identifier[ta.TSRsi]@0 Identifier[_x1]@9 Identifier[a.b.c]@13 End@18"},
      {"1abc", "Number[1]@0 Identifier[abc]@1 End@4"},
  };
  // ASSERT stops at the first failed tokenization, because dereferencing tokens afterwards would
  // be invalid.
  for (const Case& c : cases) {
    auto tokens = tokenize(c.text);
    ASSERT_TRUE(tokens.has_value()) << c.text << ": " << tokens.error().display();
    EXPECT_EQ(render_tokens(*tokens), c.tokens) << c.text;
  }
}

// The expected position is where the offending token starts, in code points. For example, "x+2E-"
// fails at 2, where the number begins, and "$成 'ab\\" fails at 3, where the string begins. In
// "$a.b" the field stops before '.', which then fails as an unexpected character at 2.
TEST(Tokenizer, Errors) {
  struct Case {
    std::string text;
    uint32_t pos;
    std::string message;
  };
  const Case cases[] = {
      {"a ! b", 2, "expected '!=' but found lone '!'"},
      {"!", 0, "expected '!=' but found lone '!'"},
      {"'abc", 0, "unterminated string literal"},
      {"x + \"ab'", 4, "unterminated string literal"},
      {"$成 'ab\\", 3, "unterminated escape in string"},
      {"$ x", 0, "empty field name after '$'"},
      {"$$", 0, "empty field name after '$'"},
      {"1 + $.", 4, "empty field name after '$'"},
      {"1e", 0, "invalid number: expected digit after exponent"},
      {"1e+", 0, "invalid number: expected digit after exponent"},
      {"x+2E-", 2, "invalid number: expected digit after exponent"},
      {".5e", 0, "invalid number: expected digit after exponent"},
      {"$成交量 + #", 7, "unexpected character: '#'"},
      {"a % b", 2, "unexpected character: '%'"},
      {"a ^ b", 2, "unexpected character: '^'"},
      {"[1]", 0, "unexpected character: '['"},
      {"$a.b", 2, "unexpected character: '.'"},
      {". 5", 0, "unexpected character: '.'"},
      {"成交量", 0, "unexpected character: '成'"},
      {"a\vb", 1, "unexpected character: '\v'"},
  };
  for (const Case& c : cases) {
    auto tokens = tokenize(c.text);
    ASSERT_FALSE(tokens.has_value()) << c.text;
    // The whole FactorError is compared, so both the kind produced by FactorError::parse and the
    // position must match, not only the message.
    EXPECT_EQ(tokens.error(), FactorError::parse(c.pos, c.message)) << c.text;
  }
}

// parse_number_text must round to the nearest double. 1e400 overflows to infinity and 1e-400
// underflows to zero. 2.4703282292062328e-324 lies just above half the smallest subnormal, so it
// rounds up to that subnormal. 1.7976931348623159e308 rounds past the largest finite double to
// infinity. The very long digit strings check that every digit takes part in the rounding.
TEST(Tokenizer, NumberConversionIsNearestValue) {
  struct Case {
    std::string text;
    double value;
  };
  const Case cases[] = {
      {"0.1", 0.1},
      {"1.", 1.0},
      {".5", 0.5},
      {"1e400", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"4.9406564584124654e-324", 4.9406564584124654e-324},
      {"2.4703282292062328e-324", 4.9406564584124654e-324},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"1.7976931348623159e308", std::numeric_limits<double>::infinity()},
      {"100000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000.5",
       std::numeric_limits<double>::infinity()},
      {"0.000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "000000000000000000000000000000000000000000000000000000000000000000000001",
       0.0},
  };
  for (const Case& c : cases) {
    // v starts at -1, which no case expects, so a conversion that returns true without writing v
    // still fails.
    double v = -1;
    ASSERT_TRUE(parse_number_text(c.text, v)) << c.text;
    EXPECT_EQ(v, c.value) << c.text;
  }
}

}  // namespace
}  // namespace vorel
