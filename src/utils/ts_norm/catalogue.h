// The normalisation methods' catalogue (names, parameters, defaults) and the parameter
// validation shared by ts_norm and the TSNorm formula operators.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "utils/ts_norm/methods.h"

namespace vorel::utils {

struct ParamInfo {
  const char* name;
  bool integer;          // unsigned 64-bit integer parameter, else a 64-bit float
  uint64_t int_default;  // used when `integer`
  double float_default;  // used otherwise
};

struct MethodInfo {
  TsNormMethod method;
  const char* name;  // what the caller writes and what the timing report shows
  uint8_t param_count;
  std::array<ParamInfo, 4> params;
};

// The 23 methods in catalogue order (their enum order).
std::span<const MethodInfo, kMethodCount> method_catalogue();
const MethodInfo& method_info(TsNormMethod method);
// Exact, case-sensitive match on the name.
std::optional<TsNormMethod> method_by_name(std::string_view name);
// The method with every parameter at its default.
MethodSpec default_spec(TsNormMethod method);

// The bare message of the first failed check, or nothing when the parameters are valid.
// After the documented checks come those that keep every parameter within what the
// indicator library accepts, so a valid setup never meets a refusal at compute time.
std::optional<std::string> validation_message(const MethodSpec& setup);

}  // namespace vorel::utils
