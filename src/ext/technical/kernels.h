// Kernels of the technical operators. Argument reading lives in ext/technical.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorel::ext::technical {

using Series = std::vector<double>;

// 0-based position of the window maximum (the shared kernel's oldest-extreme and NaN rules).
Series rolling_arg_max(std::span<const double> x, int32_t n);
// Quadratic coefficient of the least-squares fit over each full window.
Series deriv2(std::span<const double> x, int32_t n);
// Close-only KDJ J line: 3K - 2D of the decayed stochastic.
Series kdj_j(std::span<const double> close, size_t n, double k_period);
// Most frequent non-NaN value of the window (mode.cpp).
Series mode(std::span<const double> x, int32_t n);
// Short minus long simple moving average.
Series double_sma(std::span<const double> x, size_t s, size_t l);

}  // namespace vorel::ext::technical
