// Alias templates: user formula macros such as `Dev(x, n)` = `x / Mean(x, n) - 1`, expanded
// textually before the formula is tokenized.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"

namespace vorel {

// Signature text to body text, in the order the caller gave them.
using AliasTable = std::vector<std::pair<std::string, std::string>>;

struct AliasTemplate {
  std::vector<std::string> params;
  std::string body;  // trimmed
};

// Keyed by (lower-cased name after its last '.', arity).
using TemplateSet = std::map<std::pair<std::string, size_t>, AliasTemplate>;

// Template expansions nested this deep are taken for recursion.
inline constexpr int kMaxAliasDepth = 33;
// Bytes scanned plus bytes written by one expansion. Textual substitution grows exponentially
// with nesting (`Sq(x)` = `x * x`, twenty deep, is millions of characters), so it is bounded.
inline constexpr size_t kMaxAliasExpansionBytes = size_t{1} << 24;

Result<TemplateSet> parse_templates(const AliasTable& table);

// An expanded formula and, per byte of it, the byte of the formula it came from (a template
// body's text comes from its call), so that later errors can point into what the user wrote.
struct AliasExpansion {
  std::string text;
  std::vector<uint32_t> from;

  // Code point `position` of the expanded text as a code point of `formula`.
  uint32_t formula_position(std::string_view formula, uint32_t position) const;
};

// Expands every template call of `text` at template depth `depth`. Errors are Parse errors at
// position 0, except "unmatched '(' in expression", positioned at the '(' in `text`, or at the
// call whose template body holds it (code points).
Result<std::string> expand(std::string_view text, const TemplateSet& templates, int depth = 0);

// What compiling a formula does with a configured table: refuses an empty table, parses it,
// trims the formula and expands it. Error positions count code points of `formula`.
Result<std::string> expand_aliases(std::string_view formula, const AliasTable& table);
Result<AliasExpansion> expand_aliases_traced(std::string_view formula, const AliasTable& table);

}  // namespace vorel
