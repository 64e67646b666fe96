// Window statistics of the compatibility operators that carry their own arithmetic (the others
// call the shared kernels in core/rolling_ops.h). Pure functions: one or two series and a
// window in, a new series of the same length out; windows are validated by the callers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorel::ext::compat {

// (x[i] - x[i-n]) / x[i-n] from row n on; NaN for a zero or NaN base or a NaN current value.
std::vector<double> pct_change(std::span<const double> x, int32_t n);

// Product of the last min(n, i+1) values, oldest first; NaN when the window holds a NaN.
// n = 0 gives all NaN.
std::vector<double> window_prod(std::span<const double> x, int32_t n);

// Linearly decaying weights (k+1)/S, S = n(n+1)/2, the oldest row of the window weighted 1/S.
// Partial windows keep the full window's weights. n = 0 gives 0 everywhere.
std::vector<double> decay_linear(std::span<const double> x, int32_t n);

// Population skewness / excess kurtosis of the finite values of the last min(n, i+1) rows
// (n = 0: all rows so far), recomputed from plain sums at every row.
std::vector<double> population_skew(std::span<const double> x, int32_t n);
std::vector<double> population_kurt(std::span<const double> x, int32_t n);

// Median absolute deviation about the interpolated median of the finite values of the last n
// rows (n = 0: all rows so far); NaN while the window holds a non-finite value.
std::vector<double> median_abs_dev(std::span<const double> x, int32_t n);

// Sample covariance from compensated running means of the pairs where both values are
// non-NaN; partial windows from two pairs. n = 0 gives all NaN. Panics on unequal lengths.
std::vector<double> compensated_cov(std::span<const double> x, std::span<const double> y,
                                    int32_t n);

// Length m >= 2 of y's leading non-NaN run when y looks like the 1, 2, ..., m position
// sequence (each value within 0.6 of its position, NaN after the run); 0 otherwise.
size_t sequence_length(std::span<const double> y);

// Least-squares regression of x on y over full windows (NaN counted as 0 in the sums). When y
// is a position sequence of length m, the window is m and the regressor 1..m.
std::vector<double> regression_beta(std::span<const double> x, std::span<const double> y,
                                    int32_t n);
// x[j] minus the fitted value at the window's last regressor value.
std::vector<double> regression_resi(std::span<const double> x, std::span<const double> y,
                                    int32_t n);

// Sample standard deviation from window_var_ddof (ddof 1); negative variances give 0.
std::vector<double> std_dev(std::span<const double> x, int32_t n);

// Window sum of x * c.
std::vector<double> sum_if(std::span<const double> x, std::span<const double> c, int32_t n);

// Rows since the window's extreme (Max: the maximum), plus `offset` (1 counts the extreme's
// own row).
std::vector<double> extreme_age(std::span<const double> x, int32_t n, bool max, int offset);

// 1, 2, ..., n (as float32 values) over the first min(n, rows) rows, NaN after.
std::vector<double> sequence(size_t rows, int32_t n);

}  // namespace vorel::ext::compat
