#include <gtest/gtest.h>

#include "core/unicode.h"

namespace vorel::unicode {
namespace {

TEST(Unicode, ToLowerIsFullLowerCasing) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"MeAn", "mean"},
      {"ÀÉÎ", "àéî"},
      {"\u212A", "k"},                  // Kelvin sign lower-cases to ASCII k
      {"\u0130", "i\u0307"},            // dotted capital I expands to two code points
      {"Σ", "σ"},                       // alone: not final
      {"ΑΣ", "ας"},                     // after a letter, at the end: final sigma
      {"ΑΣΑ", "ασα"},                   // followed by a letter: not final
      {"ΑΣ'", "ας'"},                   // apostrophe is case-ignorable, end follows
      {"ΑΣ.Α", "ασ.α"},                 // '.' is case-ignorable: the letter after it counts
      {"ΑΣ Α", "ας α"},                 // a space ends the word
      {"A\xff" "B", "a\xff" "b"},       // bytes that are not UTF-8 pass through
  };
  for (const Case& c : cases) EXPECT_EQ(to_lower(c.in), c.out) << c.in;
}

TEST(Unicode, FoldCaseIsFullFolding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"CLOSE", "close"}, {"Straße", "strasse"}, {"ﬁ", "fi"}, {"ΣΑΣ", "σασ"}, {"Ⅻ", "ⅻ"},
      {"成交量", "成交量"},
  };
  for (const Case& c : cases) EXPECT_EQ(fold_case(c.in), c.out) << c.in;
}

TEST(Unicode, FieldNameCharacters) {
  const char32_t accepted[] = {U'a', U'Z', U'0', U'_', U'成', U'（', U'）', U'：', U'、',
                               U'é', U'½', U'Ⅻ', U'٣', U'ⓐ', U'\u0903', U'\u093E', U'ª'};
  const char32_t refused[] = {U'$', U'.', U'+', U' ', U'。', U'€', U'\u0300', U'\u3000', U'-'};
  for (char32_t c : accepted) EXPECT_TRUE(is_field_name_char(c)) << static_cast<uint32_t>(c);
  for (char32_t c : refused) EXPECT_FALSE(is_field_name_char(c)) << static_cast<uint32_t>(c);
}

TEST(Unicode, WhiteSpaceAndTrim) {
  EXPECT_TRUE(is_white_space(U'\u3000'));
  EXPECT_TRUE(is_white_space(U'\u0085'));
  EXPECT_FALSE(is_white_space(U'\u200B'));  // zero-width space is not White_Space
  EXPECT_EQ(trim_white_space("\u3000 a b\t\u00a0"), "a b");
  EXPECT_EQ(trim_white_space(" \n "), "");
  EXPECT_EQ(trim_white_space("\xff "), "\xff");
}

TEST(Unicode, DecodeReplacesInvalidSequences) {
  EXPECT_EQ(decode_utf8("a成\U0001F600"), U"a成\U0001F600");
  EXPECT_EQ(decode_utf8("a\xff" "b"), U"a\uFFFDb");
  EXPECT_EQ(decode_utf8("\xc0\xaf"), U"\uFFFD\uFFFD");     // overlong
  EXPECT_EQ(decode_utf8("\xed\xa0\x80"), U"\uFFFD\uFFFD\uFFFD");  // surrogate
  EXPECT_EQ(decode_utf8("\xe6\x88"), U"\uFFFD\uFFFD");     // truncated
  EXPECT_EQ(encode_utf8(U"a成\U0001F600"), "a成\U0001F600");
}

}  // namespace
}  // namespace vorel::unicode
