// Skewness and excess kurtosis from Kahan-compensated power sums of the shifted series.
#include <cmath>

#include "core/rolling_ops.h"
#include "core/rolling_ops/compensated_sum.h"
#include "core/rolling_ops/window_driver.h"

namespace vorel {
namespace {

using namespace rolling_detail;

// Shifting by the rounded first finite value keeps the power sums small for series far from
// zero (prices near 1e6), where the cancellation in B and C would otherwise eat the digits.
double series_shift(std::span<const double> x) {
  for (double v : x) {
    if (std::isfinite(v)) {
      const double r = std::round(v);
      return r == 0.0 ? 0.0 : r;  // never -0.0: x - 0.0 leaves every x unchanged
    }
  }
  return 0.0;
}

template <int Order>  // 3: skew, 4: kurt
struct MomentWindow {
  static constexpr int64_t kMinCount = Order;

  const double* x;
  int32_t w;
  double shift;

  CompensatedSum s1{}, s2{}, s3{}, s4{};
  int64_t n = 0;
  double last = kNaN;
  int64_t run = 0;
  InfinityMark inf{};

  void add(double raw) {
    if (is_nan(raw)) return;
    const double v = raw - shift;
    ++n;
    s1.add(v);
    s2.add(v * v);
    s3.add(v * v * v);
    if constexpr (Order == 4) s4.add(v * v * v * v);
    run = (v == last) ? run + 1 : 1;
    last = v;
  }

  // Returns the square it took out of S2.
  double remove(double raw) {
    const double v = raw - shift;
    --n;
    s1.remove(v);
    s2.remove(v * v);
    s3.remove(v * v * v);
    if constexpr (Order == 4) s4.remove(v * v * v * v);
    return v * v;
  }

  void reset() {
    s1 = s2 = s3 = s4 = CompensatedSum{};
    n = 0;
    last = kNaN;
    run = 0;
  }
  double spread() const { return s2.sum; }
  // The highest power sum is the first to overflow. See window_driver.h.
  double top() const { return Order == 4 ? s4.sum : s3.sum; }

  double step(size_t i, size_t leaving) {
    step_squares(*this, i, leaving);
    return value();
  }

  double value() const {
    if (n < kMinCount) return kNaN;
    if (run >= n) return Order == 3 ? 0.0 : -3.0;
    const double dn = static_cast<double>(n);
    const double a = s1.sum / dn;
    const double b = s2.sum / dn - a * a;
    if (b <= 1e-14) return kNaN;
    const double c = s3.sum / dn - a * a * a - 3 * a * b;
    if constexpr (Order == 3) {
      const double r = std::sqrt(b);
      return std::sqrt((dn - 1) * dn) * c / (r * (r * ((dn - 2) * r)));
    } else {
      const double d = s4.sum / dn - a * a * a * a - 6 * b * a * a - 4 * c * a;
      const double k = (dn * dn - 1) * d / (b * b) - 3 * ((dn - 1) * (dn - 1));
      return k / ((dn - 2) * (dn - 3));
    }
  }
};

template <int Order>
std::vector<double> run_moment(std::span<const double> x, int32_t w) {
  check_window(w);
  MomentWindow<Order> win{x.data(), w, series_shift(x)};
  return drive(x.size(), w, win);
}

}  // namespace

std::vector<double> window_skew(std::span<const double> x, int32_t w) {
  return run_moment<3>(x, w);
}

std::vector<double> window_kurt(std::span<const double> x, int32_t w) {
  return run_moment<4>(x, w);
}

}  // namespace vorel
