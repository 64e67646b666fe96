// The parameters an operator declares, as the catalogue and the manual show them: each one's
// name, what it takes and its default.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace vorel {

enum class ParamRole : uint8_t {
  None,     // end of the list
  Series,   // an expression
  Text,     // a string literal
  Integer,  // a whole-number constant (window, period, count)
  Real,     // a numeric constant
  Unread,   // a position the operator accepts and never reads
};

struct DeclaredParam {
  ParamRole role = ParamRole::None;
  const char* name = nullptr;
  bool has_default = false;
  double fallback = 0.0;  // the default, when has_default
};

// Most parameters any operator declares.
inline constexpr size_t kMaxDeclaredParams = 12;
using DeclaredParams = std::array<DeclaredParam, kMaxDeclaredParams>;

}  // namespace vorel
