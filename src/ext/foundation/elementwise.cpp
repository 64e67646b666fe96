/*
 * Element-wise kernels: NaN replacement, clipping to bounds, log returns and a sigmoid of the
 * one-row percent change. Each returns a new series as long as its input.
 */
#include <fmt/format.h>

#include <cmath>

#include "core/error.h"
#include "ext/common.h"
#include "ext/foundation/kernels.h"

namespace vorel::ext::foundation {

Series fill_na(std::span<const double> x, double fill) {
  Series out(x.size());
  for (size_t i = 0; i < x.size(); ++i) out[i] = std::isnan(x[i]) ? fill : x[i];
  return out;
}

Series clip(std::span<const double> x, double lo, double hi) {
  Series out = nan_output(x.size());
  const bool bounds_ok = lo <= hi;  // false when either bound is NaN
  for (size_t i = 0; i < x.size(); ++i) {
    double v = x[i];
    // NaN inputs are skipped and stay NaN, because out starts as nan_output.
    if (std::isnan(v)) continue;
    // Bad bounds are only noticed on a value to clip: an all-NaN input passes.
    if (!bounds_ok)
      panic(fmt::format("min > max, or either was NaN. min = {}, max = {}", format_number(lo),
                        format_number(hi)));
    if (v < lo) v = lo;
    if (v > hi) v = hi;
    out[i] = v;
  }
  return out;
}

Series log_ret(std::span<const double> x) {
  Series out = nan_output(x.size());
  for (size_t i = 1; i < x.size(); ++i)
    if (x[i] > 0.0 && x[i - 1] > 0.0) out[i] = std::log(x[i] / x[i - 1]);
  return out;
}

Series pct_sigmoid(std::span<const double> x) {
  Series out = nan_output(x.size());
  for (size_t i = 1; i < x.size(); ++i) {
    const double prev = x[i - 1], cur = x[i];
    if (prev == 0.0 || std::isnan(prev) || std::isnan(cur)) continue;
    const double r = (cur - prev) / prev;
    // For example, 100 then 110 gives r = 0.1 and 1/(1+e^-0.1) ≈ 0.525, while no change gives
    // exactly 0.5. A zero previous value is skipped rather than divided by.
    out[i] = 1.0 / (1.0 + std::exp(-r));
  }
  return out;
}

}  // namespace vorel::ext::foundation
