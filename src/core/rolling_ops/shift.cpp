/*
 * Returns, for each row, the value n rows earlier, or the difference from it when difference is
 * set. Rows whose source lies outside the series stay NaN, and period 0 uses the first row
 * throughout.
 */
#include <cstdint>
#include <limits>

#include "core/rolling_ops.h"

namespace vorel {

std::vector<double> window_shift(std::span<const double> x, int32_t n, bool difference) {
  const int64_t len = static_cast<int64_t>(x.size());
  std::vector<double> out(x.size(), std::numeric_limits<double>::quiet_NaN());
  if (len == 0) return out;
  if (n == 0) {
    for (int64_t i = 0; i < len; ++i) out[i] = difference ? x[i] - x[0] : x[0];
    return out;
  }
  for (int64_t i = 0; i < len; ++i) {
    int64_t j = i - static_cast<int64_t>(n);  // 64-bit: no overflow for any 32-bit period
    if (j < 0 || j >= len) continue;
    out[i] = difference ? x[i] - x[j] : x[j];
  }
  return out;
}

}  // namespace vorel
