// The technical kernels other than the mode.
#include <algorithm>
#include <cmath>

#include "core/rolling_ops.h"
#include "ext/common.h"
#include "ext/foundation/window_state.h"
#include "ext/technical/kernels.h"

namespace vorel::ext::technical {
namespace {

// Exponentially weighted mean with decay h that carries its weights across NaN rows.
Series decayed_mean(std::span<const double> v, double h) {
  Series out = nan_output(v.size());
  double a = 0.0, b = 0.0;
  for (size_t i = 0; i < v.size(); ++i) {
    if (std::isnan(v[i])) {
      a = h * a;
      b = h * b;
    } else {
      a = h * a + v[i];
      b = h * b + 1.0;
    }
    if (b != 0.0) out[i] = a / b;
  }
  return out;
}

}  // namespace

Series rolling_arg_max(std::span<const double> x, int32_t n) {
  Series out = window_argmax(x, n);
  const size_t warm = n > 1 ? std::min<size_t>(static_cast<size_t>(n) - 1, out.size()) : 0;
  std::fill_n(out.begin(), warm, kNaN);
  for (size_t i = warm; i < out.size(); ++i) out[i] -= 1.0;
  return out;
}

// t = 0 .. n-1 from the oldest row, by Cramer's rule; rescanned per row.
Series deriv2(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  Series out = nan_output(len);
  if (n <= 2 || n > len) return out;
  Series t2(n);
  double s1 = 0.0, s2 = 0.0, s3 = 0.0, s4 = 0.0;
  for (size_t k = 0; k < n; ++k) {
    const double t = static_cast<double>(k);
    t2[k] = t * t;
    s1 += t;
    s2 += t * t;
    s3 += t * t * t;
    s4 += t * t * t * t;
  }
  const double dn = static_cast<double>(n);
  const double det = s2 * (s1 * s3 - s2 * s2) + s4 * (dn * s2 - s1 * s1) - s3 * (dn * s3 - s1 * s2);
  // The design matrix depends on n only: a degenerate one leaves every row NaN.
  if (!(std::fabs(det) > 1e-18)) return out;
  const double g = dn * s2 - s1 * s1;
  WindowNanCount nan{x, n};
  for (size_t i = 0; i < len; ++i) {
    nan.step(i, leaving_row(i, n));
    if (!nan.full(i)) continue;
    const double* w = x.data() + (i + 1 - n);
    double sy = 0.0, sty = 0.0, st2y = 0.0;
    for (size_t k = 0; k < n; ++k) {
      sy += w[k];
      sty += static_cast<double>(k) * w[k];
      st2y += t2[k] * w[k];
    }
    out[i] = (s2 * (s1 * sty - s2 * sy) + g * st2y - s3 * (dn * sty - s1 * sy)) / det;
  }
  return out;
}

Series kdj_j(std::span<const double> close, size_t n, double k_period) {
  const size_t len = close.size();
  Series rsv = nan_output(len);
  if (n > 0) {
    // Over a window without NaN the kernels' monotonic-queue extremes are the full window's.
    const Series hi = window_max(close, static_cast<int32_t>(n));
    const Series lo = window_min(close, static_cast<int32_t>(n));
    WindowNanCount nan{close, n};
    for (size_t i = 0; i < len; ++i) {
      nan.step(i, leaving_row(i, n));
      if (nan.full(i) && hi[i] != lo[i]) rsv[i] = (close[i] - lo[i]) / (hi[i] - lo[i]);
    }
  }
  const double h = 1.0 - 1.0 / (k_period + 1.0);
  const Series k = decayed_mean(rsv, h);
  const Series d = decayed_mean(k, h);
  Series out(len);
  for (size_t i = 0; i < len; ++i) out[i] = 3.0 * k[i] - 2.0 * d[i];
  return out;
}

// Both averages from plain running sums.
Series double_sma(std::span<const double> x, size_t s, size_t l) {
  Series out = nan_output(x.size());
  // An empty window has no average.
  if (s == 0 || l == 0) return out;
  RunningWindowSum short_sum{x, s}, long_sum{x, l};
  const double ds = static_cast<double>(s), dl = static_cast<double>(l);
  for (size_t i = 0; i < x.size(); ++i) {
    short_sum.step(i, leaving_row(i, s));
    long_sum.step(i, leaving_row(i, l));
    if (short_sum.full(i) && long_sum.full(i)) out[i] = short_sum.sum() / ds - long_sum.sum() / dl;
  }
  return out;
}

}  // namespace vorel::ext::technical
