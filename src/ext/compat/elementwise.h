// Element-wise kernels of the compatibility operators.
#pragma once

#include <cmath>
#include <limits>
#include <span>
#include <vector>

namespace vorel::ext::compat {

inline double sqrt_of(double v) { return std::sqrt(v); }
inline double floor_of(double v) { return std::floor(v); }
inline double log1p_of(double v) {
  return (std::isnan(v) || v <= -1.0) ? std::numeric_limits<double>::quiet_NaN() : std::log(v + 1.0);
}

// x^p, NaN for NaN x.
std::vector<double> power(std::span<const double> x, double p);
// The larger (Max) or smaller of x, y and, when z is not empty, z; NaN when any is NaN.
template <bool Max>
std::vector<double> extreme_n(std::span<const double> x, std::span<const double> y,
                              std::span<const double> z, bool three);
// x * c.
std::vector<double> filter(std::span<const double> x, std::span<const double> c);

}  // namespace vorel::ext::compat
