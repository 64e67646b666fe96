// Kernels of the foundation operators: pure functions from series (and already checked
// parameters) to a new series of the same length. Argument reading lives in ext/foundation.cpp.
#pragma once

#include <cmath>
#include <cstddef>
#include <limits>
#include <cstdint>
#include <span>
#include <vector>

namespace vorel::ext::foundation {

using Series = std::vector<double>;

// Element-wise (inline so that the mapping loop inlines them; the rest in elementwise.cpp).
inline double cos_of(double v) { return std::cos(v); }
inline double sin_of(double v) { return std::sin(v); }
inline double tan_of(double v) { return std::tan(v); }
inline double tanh_of(double v) { return std::tanh(v); }
inline double exp_of(double v) { return std::exp(v); }
// Zero of either sign has no inverse here: NaN rather than an infinity.
inline double inv_of(double v) {
  return (v < 0.0 || v > 0.0) ? 1.0 / v : std::numeric_limits<double>::quiet_NaN();
}
Series fill_na(std::span<const double> x, double fill);
// Panics on a value to clip when lo > hi or either bound is NaN.
Series clip(std::span<const double> x, double lo, double hi);
Series log_ret(std::span<const double> x);
Series pct_sigmoid(std::span<const double> x);

// Window statistics over full windows without NaN (window_stats.cpp).
Series iv(std::span<const double> x, int32_t window);
Series bias(std::span<const double> x, int32_t window);
Series zscore(std::span<const double> x, int32_t window);
Series snr(std::span<const double> x, int32_t window);
Series xy_rsquare(std::span<const double> x, std::span<const double> y, int32_t window);
Series auto_corr(std::span<const double> x, int32_t window);
Series rolling_gap(std::span<const double> x, int32_t window);
Series vwap(std::span<const double> price, std::span<const double> vol, int32_t window);
Series mar(std::span<const double> x, int32_t window);

// Ranks and quantiles (ranks.cpp).
Series rank_div(std::span<const double> x, std::span<const double> y, int32_t window);
Series rank_sub(std::span<const double> x, std::span<const double> y, int32_t window);
// q in [0, 1] (checked by the caller).
Series quantile_diff(std::span<const double> x, size_t window, double q);

// Smoothers (smoothers.cpp).
// n >= 1 (checked by the caller).
Series gaussian_smooth(std::span<const double> x, int32_t n);
Series ultimate_smooth(std::span<const double> x, double period);

}  // namespace vorel::ext::foundation
