// The two smoothers of the foundation family.
#include <algorithm>
#include <cmath>

#include "ext/common.h"
#include "ext/foundation/kernels.h"

namespace vorel::ext::foundation {

// Causal Gaussian weights exp(-l²/(2σ²)), σ = n/6, by distance l from the current row; the
// window is rescanned per row, skipping non-finite values.
Series gaussian_smooth(std::span<const double> x, int32_t n) {
  const size_t len = x.size();
  Series out = nan_output(len);
  const size_t span = std::min<size_t>(static_cast<size_t>(n), len);
  const double sigma = static_cast<double>(n) / 6.0;
  const double denom = 2.0 * sigma * sigma;
  Series weight(span);
  for (size_t l = 0; l < span; ++l) {
    const double d = static_cast<double>(l);
    weight[l] = std::exp(-(d * d) / denom);
  }
  for (size_t t = 0; t < len; ++t) {
    const size_t m = std::min(t + 1, span);
    double sw = 0.0, swx = 0.0;
    for (size_t l = 0; l < m; ++l) {
      const double v = x[t - l];
      if (!std::isfinite(v)) continue;
      sw += weight[l];
      swx += weight[l] * v;
    }
    if (sw > 0.0) out[t] = swx / sw;
  }
  return out;
}

Series ultimate_smooth(std::span<const double> x, double p) {
  const double a1 = std::exp(-4.442212012175967 / p);  // 1.414·π
  // 1.414·180, taken as radians.
  const double c2 = 2.0 * a1 * std::cos(254.51999999999998 / p);
  const double c3 = -(a1 * a1);
  const double c1 = (1.0 + c2 - c3) / 4.0;
  const size_t len = x.size();
  Series out(len);
  for (size_t i = 0; i < std::min<size_t>(4, len); ++i) out[i] = x[i];
  for (size_t i = 4; i < len; ++i)
    out[i] = (1.0 - c1) * x[i] + (2.0 * c1 - c2) * x[i - 1] - (c1 + c3) * x[i - 2] +
             c2 * out[i - 1] + c3 * out[i - 2];
  return out;
}

}  // namespace vorel::ext::foundation
