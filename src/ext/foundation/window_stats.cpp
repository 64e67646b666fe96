// Window statistics of the foundation operators over full windows without NaN.
#include <algorithm>
#include <cmath>

#include "core/rolling_ops.h"
#include "ext/common.h"
#include "ext/foundation/kernels.h"
#include "ext/foundation/window_state.h"
#include "platform/fma_dispatch.h"

namespace vorel::ext::foundation {

namespace {

// Centred sums of squares and cross products of two equally long runs, about their means
// (sum / divisor). `Fused` accumulates with fma, as the R-squared kernel always has.
struct CentredMoments {
  // Sums of squared deviations of u and of v and of their cross products, not divided by the
  // count.
  double suu, svv, suv;
};

// Means are found in a first pass and deviations summed in a second. divisor is the count as a
// double, which the caller computes once per series.
template <bool Fused>
__attribute__((always_inline)) inline CentredMoments centred_moments(const double* u, const double* v,
                                                                      size_t count, double divisor) {
  double su = 0.0, sv = 0.0;
  for (size_t k = 0; k < count; ++k) {
    su += u[k];
    sv += v[k];
  }
  const double mu = su / divisor, mv = sv / divisor;
  CentredMoments m{0.0, 0.0, 0.0};
  for (size_t k = 0; k < count; ++k) {
    const double du = u[k] - mu, dv = v[k] - mv;
    // fma rounds each multiply-add once, so the fused and plain paths can differ in the last bits.
    // That is why each caller keeps its own choice.
    if constexpr (Fused) {
      m.suu = std::fma(du, du, m.suu);
      m.svv = std::fma(dv, dv, m.svv);
      m.suv = std::fma(du, dv, m.suv);
    } else {
      m.suv += du * dv;
      m.svv += dv * dv;
      m.suu += du * du;
    }
  }
  return m;
}

// Mean over sample standard deviation of each full window, rescanned per row.
struct IvWindow {
  WindowNanCount nan;
  // n and n - 1 as doubles. iv builds this state only for n >= 2, so dn1 is never zero.
  double dn, dn1;

  double step(size_t i, size_t leaving) {
    nan.step(i, leaving);
    if (!nan.full(i)) return kNaN;
    const size_t n = nan.n;
    const double* w = nan.x.data() + (i + 1 - n);
    double sum = 0.0;
    for (size_t k = 0; k < n; ++k) sum += w[k];
    const double m = sum / dn;
    double ss = 0.0;
    for (size_t k = 0; k < n; ++k) ss += (w[k] - m) * (w[k] - m);
    const double s2 = ss / dn1;
    // For example, the window 1, 2, 3 has mean 2, ss 2 and s2 1, giving 2. A constant window has
    // s2 = 0 and gives NaN rather than an infinity.
    return s2 != 0.0 ? m / std::sqrt(s2) : kNaN;
  }
};

struct BiasWindow {
  RunningWindowSum run;
  double dn;

  double step(size_t i, size_t leaving) {
    run.step(i, leaving);
    if (!run.full(i)) return kNaN;
    const double m = run.sum() / dn;
    // For example, a window sum of 30 with n = 3 gives a mean of 10, and x[i] = 12 then yields
    // 0.2. A zero mean gives NaN.
    return m != 0.0 ? (run.x[i] - m) / m : kNaN;
  }
};

// Net change over n rows divided by the path length d of the same rows, rescanned per row.
struct SnrWindow {
  std::span<const double> x;
  // The counter runs over the absolute-difference series d built by snr, while x is the raw series
  // used for the net change.
  WindowNanCount nan;  // over d

  double step(size_t i, size_t leaving) {
    nan.step(i, leaving);
    const size_t n = nan.n;
    // x[i-n] is needed, so rows 0 to n-1 are NaN. A NaN at x[i-n] or x[i] shows up through c.
    if (i < n) return kNaN;
    const double c = x[i] - x[i - n];
    if (std::isnan(c) || nan.nans != 0) return kNaN;
    double path = 0.0;
    for (size_t k = i + 1 - n; k <= i; ++k) path += nan.x[k];
    // For example, with n = 2 the values 1, 3, 2 give c = 1 and a path of 2 + 1 = 3, so 1/3. A
    // monotone window gives ±1.
    return path != 0.0 ? c / path : kNaN;
  }
};

// Lag-1 correlation over the n-1 pairs of each full window, rescanned per row.
struct AutoCorrWindow {
  WindowNanCount nan;
  double dp;

  double step(size_t i, size_t leaving) {
    nan.step(i, leaving);
    if (!nan.full(i)) return kNaN;
    const size_t pairs = nan.n - 1;
    // n rows hold n - 1 adjacent pairs. u starts one row into the window, so v = u - 1 still lies
    // inside it, and dp = n - 1 divides both means.
    const double* u = nan.x.data() + (i + 2 - nan.n);  // x[k], k = i-n+2 .. i
    const double* v = u - 1;                            // x[k-1]
    const CentredMoments m = centred_moments<false>(u, v, pairs, dp);
    // A constant side leaves no correlation, so the result is NaN.
    if (m.suu <= 0.0 || m.svv <= 0.0) return kNaN;
    return m.suv / std::sqrt(m.svv * m.suu);
  }
};

// The window sum of full windows.
struct FullSumWindow {
  RunningWindowSum run;

  double step(size_t i, size_t leaving) {
    run.step(i, leaving);
    return run.full(i) ? run.sum() : kNaN;
  }
};

}  // namespace

Series iv(std::span<const double> x, int32_t window) {
  const size_t n = static_cast<size_t>(window);
  // With n = 1 the sample variance would divide by n - 1 = 0, so windows of 0 or 1 give all NaN.
  if (n <= 1) return nan_output(x.size());
  IvWindow win{{x, n}, static_cast<double>(n), static_cast<double>(n - 1)};
  return drive(x.size(), window, win);
}

Series bias(std::span<const double> x, int32_t window) {
  const size_t n = static_cast<size_t>(window);
  if (n == 0) return nan_output(x.size());
  BiasWindow win{{x, n}, static_cast<double>(n)};
  return drive(x.size(), window, win);
}

Series zscore(std::span<const double> x, int32_t n) {
  // Mean and sample variance (ddof 1) come from the core's rolling kernels. A slightly negative
  // variance from rounding is clamped to 0, and a zero or NaN deviation leaves the row NaN.
  const Series mean = window_mean(x, n);
  const Series var = window_var_ddof(x, n, 1);
  Series out = nan_output(x.size());
  for (size_t i = 0; i < x.size(); ++i) {
    const double m = mean[i];
    if (std::isnan(x[i]) || std::isnan(m)) continue;
    const double sd = std::sqrt(var[i] < 0.0 ? 0.0 : var[i]);
    if (sd == 0.0 || std::isnan(sd)) continue;
    out[i] = (x[i] - m) / sd;
  }
  return out;
}

Series snr(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  // d[0] is NaN because row 0 has no predecessor. d[k] = |x[k] - x[k-1]| is the per-row move, and
  // its window sum is the path length.
  if (n == 0 || len == 0) return nan_output(len);
  Series d(len);
  d[0] = kNaN;
  for (size_t k = 1; k < len; ++k) d[k] = std::fabs(x[k] - x[k - 1]);
  SnrWindow win{x, {d, n}};
  return drive(len, window, win);
}

// Squared correlation of x and y over each full window, with fused-multiply-add sums of
// centred products.
namespace {

[[gnu::always_inline]] inline Series xy_rsquare_rows(std::span<const double> x,
                                                     std::span<const double> y, size_t n) {
  // The output follows x's length. Rows past the shorter of x and y stay NaN.
  const size_t len = x.size(), both = std::min(x.size(), y.size());
  Series out = nan_output(len);
  if (n == 0) return out;
  const double dn = static_cast<double>(n);
  WindowNanCount nx{x, n}, ny{y, n};
  for (size_t i = 0; i < both; ++i) {
    const size_t leaving = leaving_row(i, n);
    nx.step(i, leaving);
    ny.step(i, leaving);
    if (!nx.full(i) || !ny.full(i)) continue;
    const double* wx = x.data() + (i + 1 - n);
    const double* wy = y.data() + (i + 1 - n);
    const CentredMoments m = centred_moments<true>(wx, wy, n, dn);
    if (m.suu <= 0.0 || m.svv <= 0.0) continue;
    const double r = m.suv / std::sqrt(m.svv * m.suu);
    // Only a finite r is squared; for example, r = -0.5 gives 0.25.
    if (std::isfinite(r)) out[i] = r * r;
  }
  return out;
}

}  // namespace

Series xy_rsquare(std::span<const double> x, std::span<const double> y, int32_t window) {
  Series out;
  const size_t n = static_cast<size_t>(window);
  platform::with_fma([&]() __attribute__((always_inline)) { out = xy_rsquare_rows(x, y, n); });
  return out;
}

Series auto_corr(std::span<const double> x, int32_t window) {
  const size_t n = static_cast<size_t>(window);
  // n < 3 leaves fewer than two pairs, which is too few for a correlation.
  if (n < 3) return nan_output(x.size());
  AutoCorrWindow win{{x, n}, static_cast<double>(n - 1)};
  return drive(x.size(), window, win);
}

Series rolling_gap(std::span<const double> x, int32_t n) {
  Series out = window_max(x, n);
  const Series lo = window_min(x, n);
  for (size_t i = 0; i < out.size(); ++i) out[i] -= lo[i];
  // The first n - 1 rows are set to NaN, clamped to the length, so n = 5 on 3 rows blanks all 3.
  const size_t warm = n > 1 ? std::min<size_t>(static_cast<size_t>(n) - 1, out.size()) : 0;
  std::fill_n(out.begin(), warm, kNaN);
  return out;
}

Series vwap(std::span<const double> price, std::span<const double> vol, int32_t n) {
  const size_t len = std::min(price.size(), vol.size());
  Series pv(len);
  // The sums of price·volume and of volume run over the common length. For example, prices 10 and
  // 20 with volumes 1 and 3 give 70/4 = 17.5.
  for (size_t i = 0; i < len; ++i) pv[i] = price[i] * vol[i];
  const Series s1 = window_sum(pv, n);
  const Series s2 = window_sum(vol.first(len), n);
  Series out = nan_output(len);
  const size_t warm = n > 1 ? static_cast<size_t>(n) - 1 : 0;
  // Rows before n - 1 stay NaN, and a zero volume sum gives NaN instead of an infinity.
  for (size_t i = warm; i < len; ++i)
    if (s2[i] != 0.0 && !std::isnan(s1[i]) && !std::isnan(s2[i])) out[i] = s1[i] / s2[i];
  return out;
}

// Sum over n rows of the returns signed by whether the previous row closed above its moving
// average.
Series mar(std::span<const double> x, int32_t window) {
  const size_t len = x.size(), n = static_cast<size_t>(window);
  if (n == 0 || len == 0) return nan_output(len);
  const double dn = static_cast<double>(n);
  // dir[i-1] feeds adj[i]: keep only the previous row's direction.
  Series adj = nan_output(len);
  WindowNanCount nan{x, n};
  double prev_dir = 0.0;
  for (size_t i = 0; i < len; ++i) {
    nan.step(i, leaving_row(i, n));
    double ma = kNaN;
    if (nan.full(i)) {
      double sum = 0.0;
      for (size_t k = i + 1 - n; k <= i; ++k) sum += x[k];
      ma = sum / dn;
    }
    if (i > 0) {
      // The return is signed by the previous row's direction. A row without a full mean counts as
      // below it (-1), because comparing with a NaN ma is false.
      const double ret = (x[i] - x[i - 1]) / x[i - 1];
      adj[i] = ret * prev_dir;
    }
    prev_dir = x[i] > ma ? 1.0 : -1.0;
  }
  // adj[0] is NaN, so the first full n-row sum is at row n, one row later than a plain window sum.
  FullSumWindow win{{adj, n}};
  return drive(len, window, win);
}

}  // namespace vorel::ext::foundation
