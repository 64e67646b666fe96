/*
 * Implements the shared helpers of extension handlers. Positional argument access panics when the
 * call is short. Series and parameters are read through Value. A window value is parsed into a
 * bounded int32.
 */
#include "ext/common.h"

#include "core/parser/resolver.h"

#include <fmt/format.h>

#include <cmath>

namespace vorel::ext {

const Value& arg(std::span<const Value> args, size_t i) {
  if (i >= args.size())
    panic(fmt::format("missing argument {} (the call has {} expression arguments)", i + 1,
                      args.size()));
  return args[i];
}

std::span<const double> as_series(const Value& v, std::vector<double>& scratch) {
  return v.as_span(scratch);
}

Result<double> param_at(const Value& v) { return v.get_float(0); }

Result<int32_t> read_window(const Value& v) {
  auto p = param_at(v);
  if (!p) return fail(std::move(p.error()));
  double w = *p;
  if (!std::isfinite(w) || w < 0.0)
    return fail(FactorError::argument(
        "operator", fmt::format("window must be a finite non-negative number, got {}", format_number(w))));
  double t = std::trunc(w);
  // Truncation comes first, then saturation: 2.9 gives 2, and 3e9 gives 2147483647 instead of an
  // out-of-range cast.
  if (t >= 2147483647.0) return 2147483647;
  return static_cast<int32_t>(t);
}

std::string format_number(double v) { return format_message_number(v); }

void check_same_length(size_t want, size_t got) {
  if (want != got) panic(fmt::format("series lengths differ: {} and {}", want, got));
}

bool window_has_no_nan(std::span<const double> x, size_t i, size_t n) {
  // Checks the n rows ending at i: i = 4 and n = 3 scan rows 2 to 4.
  for (size_t k = i + 1 - n; k <= i; ++k)
    if (std::isnan(x[k])) return false;
  return true;
}

}  // namespace vorel::ext
