// Window kernels behind every time-series statistic: pure functions from one series (one
// instrument's values in row order) to a new series of the same length.
//
// Window convention, shared by every kernel here:
//   w > 0  row i sees rows max(0, i-w+1) .. i; the first rows use the partial window that
//          exists, so a row has a value as soon as its window holds enough non-NaN values.
//   w = 0  expanding: row i sees rows 0 .. i.
//   w < 0  broken precondition (callers validate first): panics "window must be >= 0.".
// NaN marks a missing value and is skipped; infinities are ordinary values. Each kernel
// allocates its output once at full length; scratch memory is bounded by min(w, n).
//
// Running states (sums, Welford, Kahan sums, regression and pair sums) rebuild themselves from
// the window's values when the leaving value dominates what stays (a bad tick far above the
// rest, an infinity) or an overflow has left the state non-finite: such a value affects only
// the rows whose window holds it. Where no value dominates, the plain running arithmetic is
// kept bit for bit (rolling_ops/window_driver.h).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace vorel {

// Ref (difference false: x[i-n]) and Delta (difference true: x[i] - x[i-n]); n < 0 looks
// ahead, NaN where i-n falls outside the series; n = 0 refers to the first row.
std::vector<double> window_shift(std::span<const double> x, int32_t n, bool difference);

// Running sum / count, updated in place (add the new value, then subtract the leaving one),
// rebuilt only as said above. NaN when the window has no non-NaN value.
std::vector<double> window_sum(std::span<const double> x, int32_t w);
std::vector<double> window_mean(std::span<const double> x, int32_t w);
// Number of non-NaN values as a float; 0.0 when none, never NaN.
std::vector<double> window_count(std::span<const double> x, int32_t w);

// Sample variance (divisor n-1) by Welford with removal, with the equal-run test, the 2^-46
// cancellation thresholds (recomputing the window when the running state may have lost all
// digits) and a final equal-values scan for tiny variances. w = 2 uses the closed form
// (x[i] - x[i-1])^2 / 2. NaN below two values.
std::vector<double> window_var(std::span<const double> x, int32_t w);
std::vector<double> window_std(std::span<const double> x, int32_t w);
// Variance with divisor n-ddof by compensated Welford; w <= 0 means expanding. NaN when the
// count is 0 or at most ddof, 0 for a single value or an equal run covering the window.
std::vector<double> window_var_ddof(std::span<const double> x, int32_t w, int32_t ddof);

// Bias-corrected sample skewness (min 3 values) and excess kurtosis (min 4 values) from
// shifted, Kahan-compensated power sums.
std::vector<double> window_skew(std::span<const double> x, int32_t w);
std::vector<double> window_kurt(std::span<const double> x, int32_t w);

// Extremes by monotonic queue; NaN when the window has no non-NaN value.
std::vector<double> window_max(std::span<const double> x, int32_t w);
std::vector<double> window_min(std::span<const double> x, int32_t w);
// 1-based position (from the oldest row of the window) of the oldest extreme, or of the
// oldest NaN when the window holds one; NaN when the window has no non-NaN value.
std::vector<double> window_argmax(std::span<const double> x, int32_t w);
std::vector<double> window_argmin(std::span<const double> x, int32_t w);

// Percentile rank of the current value in (0, 1], ties sharing the average rank.
std::vector<double> window_rank(std::span<const double> x, int32_t w);
// Linearly interpolated q-quantile; q outside [0, 1] panics "q must be in [0, 1].".
std::vector<double> window_quantile(std::span<const double> x, int32_t w, double q);

// Recomputed per window (O(w) per row).
// Mean absolute deviation about the mean.
std::vector<double> window_mad(std::span<const double> x, int32_t w);
// Sum of (p/S)*x over the non-NaN values (p = 1..L from the oldest row, S = L(L+1)/2),
// divided by the number of non-NaN values.
std::vector<double> window_wma(std::span<const double> x, int32_t w);

// Exponentially weighted mean. 0 < span < 1: smoothing factor span; span >= 1: smoothing
// factor 2/(span+1); span = 0: expanding average whose span grows with the row (O(n^2)).
// A negative (or NaN) span panics "N must be >= 0.".
std::vector<double> ewm_mean(std::span<const double> x, double span);

// Least-squares regression of the window's non-NaN values on their row positions.
// NaN with fewer than two values.
std::vector<double> window_slope(std::span<const double> x, int32_t w);
// Squared correlation with the positions; windowed rows whose window_std is at most 2e-5
// are NaN.
std::vector<double> window_rsquare(std::span<const double> x, int32_t w);
// Current value minus the fitted line at the current position; NaN when x[i] is NaN.
std::vector<double> window_resi(std::span<const double> x, int32_t w);

// Statistics of the pairs where both values are non-NaN. x and y must have the same length
// (panics "x and y must have same length." otherwise).
// Pearson correlation; NaN when either sample standard deviation is at most 2e-5.
std::vector<double> window_corr(std::span<const double> x, std::span<const double> y, int32_t w);
// Sample covariance (divisor n-1); NaN below two pairs.
std::vector<double> window_cov(std::span<const double> x, std::span<const double> y, int32_t w);

}  // namespace vorel
