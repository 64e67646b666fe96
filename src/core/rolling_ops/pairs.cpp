// Rolling correlation and covariance of two series over the pairs where both are non-NaN.
#include <algorithm>
#include <cmath>

#include "core/rolling_ops.h"
#include "core/rolling_ops/resumable.h"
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

// Cancellation. The co-moments come from raw sums as n*Sxx - Sx^2 (and n*Sxy - Sx*Sy), whose
// rounding is relative to n*Sxx: values far from their mean (prices that barely move within the
// window) lose digits, enough to put a correlation outside [-1, 1]. While the centred value
// keeps at least kCancel of the raw one (at most 16 of 53 bits lost) the raw sums stand, bit for
// bit. Below that the row is taken from sums of the values less a shift (the window's means when
// set), carried along the rows like the raw ones and set again once the means have moved so far
// from the shift that these keep less than kShifted (8 bits lost: the shift is set again after
// the means moved by 16 standard deviations); they are dropped once the raw sums keep kKeep, so
// a window that hovers at the edge is not set up again and again.
inline constexpr double kCancel = 0x1p-16;
inline constexpr double kShifted = 0x1p-8;
inline constexpr double kKeep = 0x1p-12;

// Running sums of a pair series; `Corr` adds the squares.
template <bool Corr>
struct Sums {
  double sx = 0.0;
  double sy = 0.0;
  double sxx = 0.0;
  double syy = 0.0;
  double sxy = 0.0;

  [[gnu::always_inline]] void add(double a, double b) {
    sx += a;
    sy += b;
    if constexpr (Corr) {
      sxx += a * a;
      syy += b * b;
    }
    sxy += a * b;
  }
  [[gnu::always_inline]] void remove(double a, double b) {
    sx -= a;
    sy -= b;
    if constexpr (Corr) {
      sxx -= a * a;
      syy -= b * b;
    }
    sxy -= a * b;
  }

  // Centring keeps less than the fraction `keep` of the raw co-moment, on either side. False
  // for NaN sums (an infinity in the window), which no shift mends.
  [[gnu::always_inline]] bool cancels(double n, double keep) const {
    if constexpr (Corr) {
      return n * sxx - sx * sx < keep * (n * sxx) || n * syy - sy * sy < keep * (n * syy);
    } else {
      return std::fabs(sxy - sy * sx / n) < keep * std::fabs(sxy);
    }
  }

  // Covariance (divisor n - 1) or correlation of the counted pairs.
  [[gnu::always_inline]] double value(double n, double flat_var) const {
    if constexpr (!Corr) {
      return (sxy - sy * sx / n) / (n - 1.0);
    } else {
      double vx = n * sxx - sx * sx;
      double vy = n * syy - sy * sy;
      if (vx < 0.0) vx = 0.0;  // written so that NaN stays NaN
      if (vy < 0.0) vy = 0.0;
      if (!(vx * vy > 0.0)) return kNaN;
      // Standard deviations at or below 2e-5 are treated as flat series.
      const double scale = (n - 1.0) * n;
      if (flat(vx, scale, flat_var) || flat(vy, scale, flat_var)) return kNaN;
      return std::clamp((n * sxy - sx * sy) / std::sqrt(vx * vy), -1.0, 1.0);
    }
  }
};

// Consecutive equal values most recently counted: when they fill the window it is constant.
struct Run {
  double last = kNaN;
  int64_t length = 0;
  [[gnu::always_inline]] void add(double v) {
    length = v == last ? length + 1 : 1;
    last = v;
  }
};

template <bool Corr>
struct PairWindow {
  const double* x;
  const double* y;
  double flat_var = Corr ? largest_flat_variance() : 0.0;

  Sums<Corr> raw{};  // the plain running sums
  int64_t count = 0;
  Run run_x{}, run_y{};
  InfinityMark inf{};
  // Sums of (x - kx, y - ky), kept while `shifted`.
  bool shifted = false;
  double kx = 0.0;
  double ky = 0.0;
  Sums<Corr> centred{};

  // Inlined into the driver loop: a call per row costs more than the arithmetic.
  [[gnu::always_inline]] double step(size_t i, size_t leaving) {
    bool removed = false;
    if (leaving != kNoRow) {
      const double a = x[leaving];
      const double b = y[leaving];
      if (!is_nan(a) && !is_nan(b)) {
        --count;
        removed = true;
        raw.remove(a, b);
        if (shifted) [[unlikely]] centred.remove(a - kx, b - ky);
      }
    }
    const double a = x[i];
    const double b = y[i];
    if (!is_nan(a) && !is_nan(b)) {
      ++count;
      raw.add(a, b);
      if (shifted) [[unlikely]] centred.add(a - kx, b - ky);
      run_x.add(a);
      run_y.add(b);
    }
    if (removed && may_dominate_pair(x[leaving], raw.sx, y[leaving], raw.sy)) [[unlikely]] {
      settle(leaving, i);
    }
    return value(window_start(leaving), i);
  }

  // The rule of window_driver.h over the pairs that count.
  [[gnu::always_inline]] void settle(size_t leaving, size_t end) {
    const bool finite = is_finite(raw.sx) && is_finite(raw.sy) && is_finite(raw.sxy) &&
                        (!Corr || is_finite(raw.sxx + raw.syy));
    const bool inf_leaves = is_inf(x[leaving]) || is_inf(y[leaving]);
    if (!finite && !inf_leaves && inf.inside(leaving)) return;
    const auto [mx, my] = pair_magnitude(x, y, leaving + 1, end, inf);
    if (std::fabs(x[leaving]) > kDominance * mx || std::fabs(y[leaving]) > kDominance * my ||
        (!finite && (inf_leaves || !inf.inside(leaving)))) {
      raw = sums_over(leaving + 1, end, 0.0, 0.0);
      shifted = false;  // the leaving value's rounding is in these too
    }
  }

  Sums<Corr> sums_over(size_t start, size_t end, double sx, double sy) const {
    Sums<Corr> s;
    for (size_t j = start; j <= end; ++j) {
      if (is_nan(x[j]) || is_nan(y[j])) continue;
      s.add(x[j] - sx, y[j] - sy);
    }
    return s;
  }

  [[gnu::always_inline]] double value(size_t start, size_t end) {
    if (count < 2) return kNaN;
    const double n = static_cast<double>(count);
    // A side whose values are all equal has no spread, whatever rounding the sums hold.
    if (run_x.length >= count || run_y.length >= count) [[unlikely]] return Corr ? kNaN : 0.0;
    if (!raw.cancels(n, kCancel)) [[likely]] {
      if (shifted && !raw.cancels(n, kKeep)) [[unlikely]] shifted = false;
      return raw.value(n, flat_var);
    }
    return from_centred(n, start, end);
  }

  // The row from the shifted sums, shifted to the window's means first (or again when the means
  // have moved away): with the means as shift, n*Sxx - Sx^2 is the corrected two-pass form.
  [[gnu::noinline]] double from_centred(double n, size_t start, size_t end) {
    if (!shifted || centred.cancels(n, kShifted)) {
      const Sums<Corr> s = sums_over(start, end, 0.0, 0.0);
      kx = s.sx / n;
      ky = s.sy / n;
      centred = sums_over(start, end, kx, ky);
      shifted = true;
    }
    return centred.value(n, flat_var);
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

std::unique_ptr<ResumableWindow> resumable_pair(bool corr, int32_t w) {
  if (w <= 0) return nullptr;
  if (corr)
    return std::make_unique<ResumableAdapter<PairWindow<true>, RebindXY>>(
        PairWindow<true>{nullptr, nullptr});
  return std::make_unique<ResumableAdapter<PairWindow<false>, RebindXY>>(
      PairWindow<false>{nullptr, nullptr});
}

}  // namespace vorel
