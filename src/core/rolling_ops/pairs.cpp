// Rolling correlation and covariance of two series over the pairs where both are non-NaN.
#include <cmath>

#include "core/rolling_ops.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

// sqrt is correctly rounded and monotonic, so sqrt(q) <= 2e-5 exactly when q is at most the
// largest double whose square root rounds to at most 2e-5: no square roots for the floor test.
double largest_flat_variance() {
  double t = 2e-5 * 2e-5;
  while (std::sqrt(t) > 2e-5) t = std::nextafter(t, 0.0);
  while (std::sqrt(std::nextafter(t, 1.0)) <= 2e-5) t = std::nextafter(t, 1.0);
  return t;
}

// sqrt(v / scale) <= 2e-5, with v > 0 and scale >= 2, given flat_var = largest_flat_variance().
// A variance well above the floor skips the division: v > 2 * flat_var * scale (the product's
// rounding error is far below 2x) means v / scale > flat_var after rounding.
inline bool flat(double v, double scale, double flat_var) {
  if (v > 2.0 * flat_var * scale) [[likely]] return false;
  return v / scale <= flat_var;
}

template <bool Corr>
struct PairWindow {
  const double* x;
  const double* y;
  double flat_var = Corr ? largest_flat_variance() : 0.0;

  double sx = 0.0;
  double sy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;
  int64_t count = 0;
  InfinityMark inf{};

  // Inlined into the driver loop: a call per row costs more than the arithmetic.
  [[gnu::always_inline]] double step(size_t i, size_t leaving) {
    bool removed = false;
    if (leaving != kNoRow) {
      const double a = x[leaving];
      const double b = y[leaving];
      if (!is_nan(a) && !is_nan(b)) {
        --count;
        removed = true;
        sx -= a;
        sy -= b;
        if constexpr (Corr) {
          sxx -= a * a;
          syy -= b * b;
        }
        sxy -= a * b;
      }
    }
    const double a = x[i];
    const double b = y[i];
    if (!is_nan(a) && !is_nan(b)) {
      ++count;
      sx += a;
      sy += b;
      if constexpr (Corr) {
        sxx += a * a;
        syy += b * b;
      }
      sxy += a * b;
    }
    if (removed && may_dominate_pair(x[leaving], sx, y[leaving], sy)) [[unlikely]] {
      settle(leaving, i);
    }
    return value();
  }

  // The rule of window_driver.h over the pairs that count.
  [[gnu::always_inline]] void settle(size_t leaving, size_t end) {
    const bool finite = is_finite(sx) && is_finite(sy) && is_finite(sxy) &&
                        (!Corr || is_finite(sxx + syy));
    const bool inf_leaves = is_inf(x[leaving]) || is_inf(y[leaving]);
    if (!finite && !inf_leaves && inf.inside(leaving)) return;
    const auto [mx, my] = pair_magnitude(x, y, leaving + 1, end, inf);
    if (std::fabs(x[leaving]) > kDominance * mx || std::fabs(y[leaving]) > kDominance * my ||
        (!finite && (inf_leaves || !inf.inside(leaving)))) {
      rebuild(leaving + 1, end);
    }
  }

  [[gnu::always_inline]] void rebuild(size_t start, size_t end) {
    sx = sy = sxx = syy = sxy = 0.0;
    for (size_t j = start; j <= end; ++j) {
      const double a = x[j];
      const double b = y[j];
      if (is_nan(a) || is_nan(b)) continue;
      sx += a;
      sy += b;
      if constexpr (Corr) {
        sxx += a * a;
        syy += b * b;
      }
      sxy += a * b;
    }
  }

  [[gnu::always_inline]] double value() const {
    const double n = static_cast<double>(count);
    if constexpr (!Corr) {
      return count > 1 ? (sxy - sy * sx / n) / (n - 1.0) : kNaN;
    } else {
      if (count < 2) return kNaN;
      double vx = n * sxx - sx * sx;
      double vy = n * syy - sy * sy;
      if (vx < 0.0) vx = 0.0;  // written so that NaN stays NaN
      if (vy < 0.0) vy = 0.0;
      if (!(vx * vy > 0.0)) return kNaN;
      // Standard deviations at or below 2e-5 are treated as flat series.
      const double scale = (n - 1.0) * n;
      if (flat(vx, scale, flat_var) || flat(vy, scale, flat_var)) return kNaN;
      return (n * sxy - sx * sy) / std::sqrt(vx * vy);
    }
  }
};

template <bool Corr>
std::vector<double> run_pair(std::span<const double> x, std::span<const double> y, int32_t w) {
  check_window(w);
  if (x.size() != y.size()) panic("x and y must have same length.");
  PairWindow<Corr> win{x.data(), y.data()};
  return drive(x.size(), w, win);
}

}  // namespace

std::vector<double> window_corr(std::span<const double> x, std::span<const double> y, int32_t w) {
  return run_pair<true>(x, y, w);
}

std::vector<double> window_cov(std::span<const double> x, std::span<const double> y, int32_t w) {
  return run_pair<false>(x, y, w);
}

}  // namespace vorel
