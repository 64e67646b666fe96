// UTF-8 and the few Unicode properties the formula language needs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vorel::unicode {

// Decodes UTF-8 into code points; invalid bytes decode as U+FFFD.
std::u32string decode_utf8(std::string_view text);
void append_utf8(std::string& out, char32_t cp);
std::string encode_utf8(std::u32string_view cps);

// Case-insensitive keys: plain ASCII folding for pure ASCII text, full Unicode case folding
// otherwise.
std::string fold_case(std::string_view text);
// Full Unicode lower-casing (operator names).
std::string to_lower(std::string_view text);
// Unicode White_Space property.
bool is_white_space(char32_t cp);
std::string_view trim_white_space(std::string_view text);
// Characters of a `$field` name: Alphabetic, Nd/Nl/No, '_', and U+FF08 U+FF09 U+FF1A U+3001.
bool is_field_name_char(char32_t cp);

}  // namespace vorel::unicode
